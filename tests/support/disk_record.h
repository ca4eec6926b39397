// DiskRecord: records what the library does to the files of one folder and of the
// folders inside it (through the file layer's listener) and builds the crash images a kill
// or a power cut could leave from it.
//
// Files are followed as the file system keeps them: a name leads to a file, and a file
// keeps its bytes when it is moved to another name, given a second one, or loses one.
// Names are paths relative to the recorded folder ("power.nvx", "_graph/_graph.json"),
// and a folder made inside it is a name of its parent folder.
// A kill at event k keeps every system call that returned before it. A power cut at event
// k keeps, for each file, everything written before its last completed sync, and of the
// later writes and length changes whatever the plan says: kept whole, dropped, or torn
// (only some of its 512-byte sectors reached the disk, as on a disk without atomic page
// writes). Names made, moved or removed in a folder after that folder's last sync may be
// lost with their changes, on file systems that make names durable only then: the plan
// keeps the first few of those changes of each folder, in order, and loses the rest. A
// folder whose own name is lost takes everything in it along.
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
  enum class Kind : uint8_t { Write, Resize, Sync, Create, FolderSync, Mark, Rename, Link, Remove, Enter, MakeFolder };
  struct Event {
    Kind kind;
    std::string file;     // a name in the folder (Rename, Link: the name the file had;
                          // FolderSync: the folder synced, "" for the recorded one)
    uint64_t offset = 0;  // Write: where; Resize: the new length; Mark: the workload's number; Enter: the call
    std::string bytes;    // Write
    std::string to;       // Rename, Link: the new name
    uint64_t inode = 0;   // the file the event touched
  };
  // What becomes of a write or length change the power cut finds not yet durable.
  enum class Fate : uint8_t { Keep, Drop, Tear };
  struct Plan {
    uint64_t crash_at = 0;  // events [0, crash_at) happened
    // The fate of the i-th write or length change not yet durable at the crash.
    std::function<Fate(uint64_t i, const Event&)> fate;
    // For a torn write: whether its sector s (of 512 bytes) reached the disk.
    std::function<bool(uint64_t sector)> sector_kept;
    // Names made, moved or removed after their folder's last sync are lost, but for the
    // first `unsynced_names_kept` of those changes in each folder.
    bool lose_unsynced_names = false;
    uint64_t unsynced_names_kept = 0;
  };

  // Starts recording the files of `folder` and of the folders in it; those already there
  // count as durable, names included. Registers itself as the process's listener until destroyed. With
  // `record_calls`, every system call the file layer is about to make is an Enter event
  // too (no change to any image: the call's effect is the event after it).
  explicit DiskRecord(std::filesystem::path folder, bool record_calls = false);
  ~DiskRecord() override;
  DiskRecord(const DiskRecord&) = delete;
  DiskRecord& operator=(const DiskRecord&) = delete;

  // Stops listening (the record stays).
  void stop();
  // A milestone of the workload, at this point of the record.
  void mark(uint64_t number);

  const std::vector<Event>& events() const { return events_; }
  // Writes the folder a crash under `plan` leaves into `out` (an empty folder).
  void build_image(const Plan& plan, const std::filesystem::path& out) const;
  // The folder a kill at event `at` leaves: every event before it kept.
  void build_kill_image(uint64_t at, const std::filesystem::path& out) const;
  // Events [0, at) that are writes or length changes not yet durable at a crash at `at`.
  uint64_t pending_at(uint64_t at) const;
  // Name changes (made, moved, removed) in [0, at) after their folder's last sync before
  // `at`, in the folder that has the most.
  uint64_t unsynced_names_at(uint64_t at) const;

  int entering(io::FileCall call, const std::string& path) override;
  void wrote(const std::string& path, uint64_t offset, std::span<const uint8_t> bytes) override;
  void resized(const std::string& path, uint64_t length) override;
  void synced(const std::string& path) override;
  void created(const std::string& path) override;
  void renamed(const std::string& from, const std::string& to) override;
  void linked(const std::string& from, const std::string& to) override;
  void removed(const std::string& path) override;
  void made_folder(const std::string& path) override;
  void folder_synced(const std::string& folder) override;

 private:
  // The path of `path` relative to the recorded folder ("" for the folder itself), or
  // nullopt when it lies outside.
  std::optional<std::string> name_in_folder(const std::string& path) const;
  // The file `name` leads to now, one made up when the record has not seen it yet.
  uint64_t inode_of(const std::string& name);
  // Where the durable part ends for each file at a crash at `at`: index after its last sync.
  std::map<uint64_t, uint64_t> durable_until(uint64_t at) const;
  static bool is_name_change(Kind kind) {
    return kind == Kind::Create || kind == Kind::Rename || kind == Kind::Link || kind == Kind::Remove ||
           kind == Kind::MakeFolder;
  }

  std::filesystem::path folder_;
  bool record_calls_ = false;
  std::map<std::string, uint64_t> initial_names_;  // the names at the start, folders as 0
  std::map<uint64_t, std::string> initial_;        // the files as they were at the start
  std::map<std::string, uint64_t> names_;          // names as the recording goes
  uint64_t next_inode_ = 1;
  std::vector<Event> events_;
  bool listening_ = true;
};

}  // namespace norvane::testing
