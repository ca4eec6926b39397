// DiskRecord: records what the database does to the files of one folder (through the file
// layer's listener) and builds the crash images a power cut could leave from it.
//
// A power cut at event k keeps, for each file, everything written before its last
// completed sync, and of the later writes and length changes whatever the plan says:
// kept whole, dropped, or torn (only some of its 512-byte sectors reached the disk, as on
// a disk without atomic page writes). A name made after the folder's last sync may be
// lost with all it held, on file systems that make names durable only then.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "io/file_events.h"

namespace norvane::testing {

class DiskRecord : public io::FileEvents {
 public:
  enum class Kind : uint8_t { Write, Resize, Sync, Create, FolderSync, Mark };
  struct Event {
    Kind kind;
    std::string file;  // a name in the folder
    uint64_t offset = 0;  // Write: where; Resize: the new length; Mark: the workload's number
    std::string bytes;    // Write
  };
  // What becomes of a write or length change the power cut finds not yet durable.
  enum class Fate : uint8_t { Keep, Drop, Tear };
  struct Plan {
    uint64_t crash_at = 0;  // events [0, crash_at) happened
    // The fate of the i-th write or length change not yet durable at the crash.
    std::function<Fate(uint64_t i, const Event&)> fate;
    // For a torn write: whether its sector s (of 512 bytes) reached the disk.
    std::function<bool(uint64_t sector)> sector_kept;
    bool lose_unsynced_names = false;  // names made after the folder's last sync are lost
  };

  // Starts recording the files of `folder`; those already there count as durable, names
  // included. Registers itself as the process's listener until destroyed.
  explicit DiskRecord(std::filesystem::path folder);
  ~DiskRecord() override;
  DiskRecord(const DiskRecord&) = delete;
  DiskRecord& operator=(const DiskRecord&) = delete;

  // Stops listening (the record stays).
  void stop();
  // A milestone of the workload, at this point of the record.
  void mark(uint64_t number);

  const std::vector<Event>& events() const { return events_; }
  // Writes the folder a power cut under `plan` leaves into `out` (an empty folder).
  void build_image(const Plan& plan, const std::filesystem::path& out) const;
  // Events [0, at) that are writes or length changes not yet durable at a crash at `at`.
  uint64_t pending_at(uint64_t at) const;

  void wrote(const std::string& path, uint64_t offset, std::span<const uint8_t> bytes) override;
  void resized(const std::string& path, uint64_t length) override;
  void synced(const std::string& path) override;
  void created(const std::string& path) override;
  void folder_synced(const std::string& path) override;

 private:
  std::optional<std::string> name_in_folder(const std::string& path) const;
  // Where the durable part ends for each file at a crash at `at`: index after its last sync.
  std::map<std::string, uint64_t> durable_until(uint64_t at) const;

  std::filesystem::path folder_;
  std::map<std::string, std::string> initial_;  // the files as they were at the start
  std::vector<Event> events_;
  bool listening_ = true;
};

}  // namespace norvane::testing
