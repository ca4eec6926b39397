// FileEvents: a listener for what the database does to its files on disk, in the order it
// does it: bytes handed to the system at an offset, length changes, data syncs, names made,
// moved and removed, folder syncs. The page file, the log and the double-write file report
// here. Before each of those system calls the listener is asked (`entering`) and may refuse
// it with an error number: the call is then not made and fails as if the system had
// answered that number (the tests' fault injection).
// Nothing listens in normal use (one pointer test per call); the crash tests set a
// recorder for the span of a workload and build crash images from what it saw.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#include "io/io_error.h"

namespace norvane::io {

// The system calls a listener is asked about before they are made.
enum class FileCall : uint8_t {
  Create,      // a new file made (an open that creates)
  Reopen,      // an existing file opened anew to empty it (the log's truncation)
  Write,       // bytes written at an offset
  Resize,      // a length set or room allocated
  Sync,        // a file's data forced to stable storage
  FolderSync,  // a folder's names forced to stable storage
  Rename,      // a file moved to a name that must not exist (or given that second name)
  Remove,      // a name removed
};

class FileEvents {
 public:
  virtual ~FileEvents() = default;
  // A `call` on `path` is about to be made: 0 lets it through, an error number refuses it.
  virtual int entering(FileCall /*call*/, const std::string& /*path*/) { return 0; }
  // `bytes` reached the system at `offset` of the file (not yet durable).
  virtual void wrote(const std::string& /*path*/, uint64_t /*offset*/, std::span<const uint8_t> /*bytes*/) {}
  // The file's length was set to `length` (cut back or extended).
  virtual void resized(const std::string& /*path*/, uint64_t /*length*/) {}
  // Everything written to the file before is durable.
  virtual void synced(const std::string& /*path*/) {}
  // A new name for a new, empty file appeared in its folder (durable at the folder's sync).
  virtual void created(const std::string& /*path*/) {}
  // The file named `from` is now named `to` instead (durable at the folder's sync).
  virtual void renamed(const std::string& /*from*/, const std::string& /*to*/) {}
  // The file named `from` is also named `to` now (durable at the folder's sync).
  virtual void linked(const std::string& /*from*/, const std::string& /*to*/) {}
  // The name `path` is gone (durable at the folder's sync).
  virtual void removed(const std::string& /*path*/) {}
  // The names in the folder holding `path` are durable.
  virtual void folder_synced(const std::string& /*path*/) {}
};

// The listener, or nullptr. Set it before the files it should see are opened, and remove
// it (nullptr) before it goes; it must not be changed while another thread writes.
FileEvents* file_events();
void set_file_events(FileEvents* events);

// What the listener answers for a system call about to be made: 0 (make it) or the error
// number to fail it with. 0 when nothing listens.
int refusal(FileCall call, const std::string& path);
// The same for the file layer's own calls: nothing, or the refusal as the system call's
// own failure would read.
IoResult<void> allow(FileCall call, const std::string& path);

// Syncs the folder that holds `path` (so names made or renamed in it survive a power cut)
// and tells the listener. An error code when the sync failed.
std::error_code sync_folder_of(const std::string& path);

// Moves the file at `from` to the name `to`, which must not exist: an existing `to` is
// never replaced (EEXIST). Where the file system cannot do that in one step, `to` is made
// a second name of the file and `from` is then removed. Durable at the folder's next sync.
std::error_code rename_without_replacing(const std::string& from, const std::string& to);

// Removes the name `path` (ENOENT when there is none). Durable at the folder's next sync.
std::error_code remove_name(const std::string& path);

}  // namespace norvane::io
