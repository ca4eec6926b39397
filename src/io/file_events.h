// FileEvents: a listener for what the database does to its files on disk, in the order it
// does it: bytes handed to the system at an offset, length changes, data syncs, names made,
// folder syncs. The page file, the log and the double-write file report here.
// Nothing listens in normal use (one pointer test per event); the crash tests set a
// recorder for the span of a workload and build crash images from what it saw.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

namespace norvane::io {

class FileEvents {
 public:
  virtual ~FileEvents() = default;
  // `bytes` reached the system at `offset` of the file (not yet durable).
  virtual void wrote(const std::string& path, uint64_t offset, std::span<const uint8_t> bytes) = 0;
  // The file's length was set to `length` (cut back or extended).
  virtual void resized(const std::string& path, uint64_t length) = 0;
  // Everything written to the file before is durable.
  virtual void synced(const std::string& path) = 0;
  // A new name for a new, empty file appeared in its folder (durable at the folder's sync).
  virtual void created(const std::string& path) = 0;
  // The names in the folder holding `path` are durable.
  virtual void folder_synced(const std::string& path) = 0;
};

// The listener, or nullptr. Set it before the files it should see are opened, and remove
// it (nullptr) before it goes; it must not be changed while another thread writes.
FileEvents* file_events();
void set_file_events(FileEvents* events);

// Syncs the folder that holds `path` (so names made or renamed in it survive a power cut)
// and tells the listener. An error code when the sync failed.
std::error_code sync_folder_of(const std::string& path);

}  // namespace norvane::io
