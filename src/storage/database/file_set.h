// A database on disk is a set of files named after its page file: the page file, its log
// ("<path>.wal"), the double-write copy of its last flush ("<path>.dwb") and, while a
// create runs, the create's temporary file ("<path>.creating"). This module is the one
// place above the file layer that knows the set: it names the files, reads the start of a
// file and page 0's fields without opening a database, tells a database file from any
// other by its magic (one rule for the two magics a database file may begin with), tells
// which file of a set a name is, looks at a page file under its lock (and so whether a
// handle holds it), and removes the set durably.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "storage/database/database_header.h"
#include "storage/db_error.h"
#include "util/unique_fd.h"

namespace norvane::storage {

struct DatabaseFileSet {
  std::string page_file;
  std::string log;
  std::string copy;      // the double-write file
  std::string creating;  // the create's temporary name

  static DatabaseFileSet of(const std::string& page_file);
};

// A name that is a page file's name plus the suffix of one of its companions: which one,
// and the page file's path.
struct CompanionName {
  enum class Role : uint8_t { Log, Copy, Creating } role = Role::Log;
  std::string page_file;
};
// The companion `path` names by its name alone (whatever lies there), or nullopt.
std::optional<CompanionName> companion_name_of(const std::string& path);
// How error texts call a companion: "the log", "the double-write file", "the create's
// temporary file".
const char* companion_role_text(CompanionName::Role role);

// Whether a file beginning with `magic` (its first four bytes, little-endian) is a
// database file: the magic this system writes, or the second one the file check accepts.
bool is_database_magic(uint32_t magic);

// Why the start of a file could not be read: its open or its read failed, with the
// system's error number.
struct FileStartFailure {
  enum class Step : uint8_t { Open, Read } step = Step::Open;
  int os_errno = 0;
};

// Up to `count` bytes from the start of the file at `path`; fewer when the file is
// shorter. The file is opened without waiting (a FIFO is never waited on).
std::expected<std::vector<uint8_t>, FileStartFailure> read_file_start(const std::string& path, size_t count);

// Whether `path` names a regular file (links followed) that begins with a database magic.
// Never blocks on a FIFO or device: anything but a regular file is no database file.
bool is_database_file(const std::string& path);

// A look at the page file at `path`: its lock taken shared, without waiting, and held
// until the result goes (an open meanwhile waits for it, see io/mmap_file.h). An invalid
// descriptor when a handle, in this process or another, holds the file; an Io error when
// it cannot be opened.
DbResult<util::UniqueFd> look_at_page_file(const std::string& path);

// Page 0 of the file at `path`, decoded without opening a database: an Io error when the
// file cannot be read, InvalidHeader when it is shorter than a page, else what decoding
// the header gives.
DbResult<DatabaseHeader> read_page_zero(const std::string& path);

// Removes a log or double-write file found at the companions' names of `files` (regular
// files, or links, which are removed and not followed) and makes the removal durable: they
// belong to an earlier database of that name, and the new one must never replay them.
// Anything else there is left for the create of that companion to meet.
DbResult<void> remove_stale_companions(const DatabaseFileSet& files);

// The same removal, not yet durable: true when a file was removed. The caller syncs the
// folder before a new file may take the page file's name.
DbResult<bool> remove_companions(const DatabaseFileSet& files);

// What `remove_database` did.
enum class DatabaseRemoval : uint8_t {
  Removed,  // the page file, its log and its copy are gone, durably
  Held,     // another handle holds the page file's lock: nothing was removed
};

// Removes the page file, its log and its copy (companions that are not there are no
// failure) while holding the page file's lock, taken without waiting, then syncs the
// folder so a power cut does not bring them back. An Io error names the first step that
// failed; files removed before it stay removed.
DbResult<DatabaseRemoval> remove_database(const DatabaseFileSet& files);

}  // namespace norvane::storage
