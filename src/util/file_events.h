// FileEvents: a listener for what the library does to its files on disk, in the order it
// does it: bytes handed to the system at an offset, length changes, data syncs, names made,
// moved and removed, folders made and synced. The database's files (page file, log,
// double-write file) and the model stores' files report here. Before each of those system
// calls the listener is asked (`entering`) and may refuse it with an error number: the
// call is then not made and fails as if the system had answered that number (the tests'
// fault injection).
// Nothing listens in normal use (one pointer test per call); the crash tests set a
// recorder for the span of a workload and build crash images from what it saw.
//
// Also here: the few name and folder operations every file writer shares, each asking
// the listener first and telling it what was done.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace norvane::util {

// The system calls a listener is asked about before they are made.
enum class FileCall : uint8_t {
  Create,      // a new file made (an open that creates)
  Reopen,      // an existing file opened anew to empty it (the log's truncation)
  Write,       // bytes written at an offset
  Resize,      // a length set or room allocated
  Sync,        // a file's data forced to stable storage
  FolderSync,  // a folder's names forced to stable storage
  Rename,      // a file moved to another name (or given that second name)
  Remove,      // a name removed
  MakeFolder,  // a new folder made
};

class FileEvents {
 public:
  virtual ~FileEvents() = default;
  // A `call` on `path` is about to be made: 0 lets it through, an error number refuses it.
  // For a folder sync `path` is the folder.
  virtual int entering(FileCall /*call*/, const std::string& /*path*/) { return 0; }
  // `bytes` reached the system at `offset` of the file (not yet durable).
  virtual void wrote(const std::string& /*path*/, uint64_t /*offset*/, std::span<const uint8_t> /*bytes*/) {}
  // The file's length was set to `length` (cut back or extended).
  virtual void resized(const std::string& /*path*/, uint64_t /*length*/) {}
  // Everything written to the file before is durable.
  virtual void synced(const std::string& /*path*/) {}
  // A new name for a new, empty file appeared in its folder (durable at the folder's sync).
  virtual void created(const std::string& /*path*/) {}
  // The file named `from` is now named `to` instead, replacing any file `to` named
  // (durable at the folder's sync).
  virtual void renamed(const std::string& /*from*/, const std::string& /*to*/) {}
  // The file named `from` is also named `to` now (durable at the folder's sync).
  virtual void linked(const std::string& /*from*/, const std::string& /*to*/) {}
  // The name `path` is gone (durable at the folder's sync).
  virtual void removed(const std::string& /*path*/) {}
  // A new, empty folder `path` appeared in the folder holding it (durable at that folder's
  // sync).
  virtual void made_folder(const std::string& /*path*/) {}
  // The names in `folder` are durable.
  virtual void folder_synced(const std::string& /*folder*/) {}
};

// The listener, or nullptr. Set it before the files it should see are opened, and remove
// it (nullptr) before it goes; it must not be changed while another thread writes.
FileEvents* file_events();
void set_file_events(FileEvents* events);

// What the listener answers for a system call about to be made: 0 (make it) or the error
// number to fail it with. 0 when nothing listens.
int refusal(FileCall call, const std::string& path);

// The folder that holds `path` ("." for a bare name).
std::string folder_of(const std::string& path);

// Syncs `folder` itself (so names made, moved or removed in it survive a power cut) and
// tells the listener. An error code when the sync failed.
std::error_code sync_folder(const std::string& folder);
// The same for the folder that holds `path`.
std::error_code sync_folder_of(const std::string& path);

// Forces the data of the file open as `fd` (named `path`) to stable storage, with the
// length needed to read it back (durable_data_sync), and tells the listener.
std::error_code sync_file(int fd, const std::string& path);

// Tells the listener that `bytes` were written at `offset` of `path` (nothing when no one
// listens).
void report_write(const std::string& path, uint64_t offset, std::string_view bytes);

// Moves the file at `from` to the name `to`, replacing a file of that name. Durable at the
// folder's next sync.
std::error_code rename_over(const std::string& from, const std::string& to);

// Moves the file at `from` to the name `to`, which must not exist: an existing `to` is
// never replaced (EEXIST). Where the file system cannot do that in one step, `to` is made
// a second name of the file and `from` is then removed. Durable at the folder's next sync.
std::error_code rename_without_replacing(const std::string& from, const std::string& to);

// Removes the name `path` (ENOENT when there is none). Durable at the folder's next sync.
std::error_code remove_name(const std::string& path);

// Makes the folder `path` and every missing folder above it (permissions 0777 before the
// umask). `made` (when given) is set when the last one was made here. Each folder made is
// durable at the sync of the folder holding it.
std::error_code make_folders(const std::string& path, bool* made = nullptr);

}  // namespace norvane::util
