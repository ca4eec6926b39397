// Whole-file replacement that never leaves a cut-off file behind: the bytes go to a
// temporary file in the same directory, which is then renamed over the target. The
// replaced file takes the temporary file's permissions (`mode`), whatever the old one had.
// Every step is told to the file listener (util/file_events.h) and may be refused by it.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "util/unique_fd.h"

namespace norvane::util {

// A writer's rule for the file its new one replaces. Once the new file is whole under its
// temporary name, the rule checks the target as it is then and puts the new file in place
// itself, so that what it holds for the move (a lock on the file it looked at, a name it
// took) lasts exactly until the move is made. An error text refuses the write: the
// temporary file is removed and the target left as it was.
class TargetCheck {
 public:
  virtual std::expected<void, std::string> put_in_place(const std::string& temporary) = 0;

 protected:
  ~TargetCheck() = default;
};

struct AtomicWriteOptions {
  mode_t mode = 0666;     // permissions of the new file before the process umask
  // Force the bytes to disk before the rename, so that after a power cut the name leads to
  // the old file or to the whole new one; the rename itself is durable at the folder's
  // next sync.
  bool forced = false;
  bool durable = false;   // forced, and the directory synced before returning
  // Refuse a target that exists and is no regular file (see regular_target.h): checked
  // before the temporary file is made and again right before the rename, so a target
  // swapped for a device or FIFO meanwhile is not replaced either. The error text is the
  // refusal's.
  bool regular_target_only = false;
  // Puts the new file in place instead of a plain rename, after the regular-file check
  // (see TargetCheck).
  TargetCheck* target_check = nullptr;
};

// Replaces `path` with `bytes`. On failure the old file is untouched and the error text
// says what failed.
std::expected<void, std::string> write_file_atomic(const std::string& path, std::string_view bytes,
                                                   AtomicWriteOptions options = {});

// Replaces `path` with the pieces one after the other, handed to the kernel as they lie
// (writev), so the caller need not copy them into one buffer first.
std::expected<void, std::string> write_file_atomic(const std::string& path, std::span<const std::string_view> pieces,
                                                   AtomicWriteOptions options = {});

// Streams a writer callback into a temporary file, then renames it over `path`.
// The callback gets the open descriptor and returns an error text or nothing.
template <class Fn>
std::expected<void, std::string> write_file_atomic_with(const std::string& path, AtomicWriteOptions options, Fn&& fill);

// A temporary sibling of `path` that no other writer in this process uses:
// "<path>.tmp-<process id>-<number>".
std::string temporary_sibling(const std::string& path);
// Whether `name` (a file name without its folder) is a temporary sibling of a file whose
// name begins with `prefix`.
bool is_temporary_sibling_name(std::string_view name, std::string_view prefix);

// Tells the file listener, when there is one, what the file open as `fd` (named `path`)
// holds, as one write at offset 0 (read back from the file).
void report_whole_file(int fd, const std::string& path);

// Moves a file that failed to load out of the way ("<path>.corrupt-<unix seconds>") so a
// later rewrite does not destroy it. Returns the new name, or an error text.
std::expected<std::string, std::string> rename_aside_corrupt(const std::string& path);

// A file opened for reading that was a regular file when opened, with its size then.
struct RegularFile {
  UniqueFd fd;
  uint64_t size = 0;
};

// Why a file could not be read. Callers that treat a missing file as an empty store
// decide on `kind`; `message` is the text reported to users.
enum class FileErrorKind { Missing, Unreadable };
struct FileError {
  FileErrorKind kind = FileErrorKind::Unreadable;
  std::string message;
};

// Opens `path` for reading without blocking (a FIFO or device never makes it wait) and
// refuses anything but a regular file ("not a regular file: {path}"). A missing file is
// `Missing` with the text "not found: {path}".
std::expected<RegularFile, FileError> open_regular_file(const std::string& path);

// Reads a whole regular file, at most the size it had when opened; errors as above.
std::expected<std::string, FileError> read_whole_file(const std::string& path);

// Writes every byte of `data` to `fd` (retrying short writes); the failed call's error, or
// none.
std::error_code write_fully(int fd, std::string_view data);
// The same, with the error as a text ("write failed: {reason}").
std::expected<void, std::string> write_all(int fd, std::string_view data);
// Writes the pieces in order, as many per system call as the kernel takes.
std::expected<void, std::string> write_all(int fd, std::span<const std::string_view> pieces);

}  // namespace norvane::util

#include "util/atomic_file_impl.h"
