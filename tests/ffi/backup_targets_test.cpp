// Every writer of a caller's path (the file backup, the RAM snapshot, the logical backup)
// against every kind of file that may lie at the path: its own database's files, those of
// another database open in a handle and of databases a kill left unclean, earlier backups,
// a create's temporary name, a folder and a device. A file another database needs is
// refused, naming its role, with every file left byte for byte as it was; anything else is
// written as before and gives back the source's records. An earlier file backup goes with
// the log and double-write file its open left beside it, so tonight's backup over last
// night's opens.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include "ffi_fixture.h"
#include "support/child_process.h"
#include "support/file_call_faults.h"
#include "support/special_files.h"

namespace {

namespace fs = std::filesystem;

constexpr int kSourceRecords = 5;

std::string bytes_of(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  std::ifstream(path, std::ios::binary).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Every name under `folder` with what it holds: a regular file's bytes, anything else's
// identity.
std::map<std::string, std::string> files_under(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().string();
    if (entry.is_regular_file() && !entry.is_symlink()) {
      out[name] = bytes_of(entry.path());
    } else {
      const auto id = norvane::testing::identity_of(name);
      out[name] = "special " + std::to_string(id.type) + " " + std::to_string(id.rdev) + " " + std::to_string(id.inode);
    }
  }
  return out;
}

void insert_records(NorvaneHandle* h, int from, int to) {
  for (int n = from; n <= to; ++n) norvane_free_string(norvane_insert(h, "t", ("{\"n\":" + std::to_string(n) + "}").c_str()));
}

// A database a kill left unclean: `logged` records after its last sync are in its log only
// (none: the log is empty and only the copy of that sync's flush holds what the page file
// may lack).
void make_unclean(const std::string& path, int logged) {
  const std::string done = norvane::testing::text_from_child([] { return true; }, [&] {
    NorvaneHandle* h = norvane_open(path.c_str());
    if (h == nullptr) return std::string("open failed");
    insert_records(h, 1, 3);
    norvane_sync(h);
    insert_records(h, 4, 3 + logged);
    return std::string("killed");  // the child ends here: nothing is closed
  });
  ASSERT_EQ(done, "killed");
}

int64_t count_in(const std::string& path) {
  NorvaneHandle* h = norvane_open(path.c_str());
  if (h == nullptr) return -1;
  const int64_t n = norvane_count(h, "t");
  norvane_close(h);
  return n;
}

class BackupTargets : public FfiTest {
 protected:
  // What a writer's call answered: "done", or its failure as the caller sees it.
  using Answer = std::string;

  struct Writer {
    std::string name;
    bool writes_page_file;  // a file backup: itself a database file
    std::function<Answer(const std::string& target)> run;
    // The failure for a refusal `why` (paths already as the caller sees them).
    std::function<Answer(const std::string& why)> refused;
    // How a path shows in the failure.
    std::function<std::string(const std::string& path)> shown;
    // Whether what was written at `target` gives back the source's records.
    std::function<bool(const std::string& target)> gives_back_source;
  };

  // One folder with every kind of target, and the writers' two handles on their own
  // databases (a disk one for the backups, a RAM one for the snapshot).
  void make_scene(const std::string& name) {
    scene_ = dir_ / name;
    fs::create_directories(scene_);
    disk_ = norvane_open(at("own.nvx").c_str());
    ram_ = norvane_create_ram_db(at("ram.nvx").c_str(), 0);
    other_ = norvane_open(at("other.nvx").c_str());
    ASSERT_TRUE(disk_ != nullptr && ram_ != nullptr && other_ != nullptr) << last_error();
    insert_records(ram_, 1, kSourceRecords);
    insert_records(other_, 1, 3);
    norvane_sync(other_);
    insert_records(other_, 4, 5);  // in its log only
    make_unclean(at("unclean.nvx"), 2);
    make_unclean(at("flushed.nvx"), 0);
    // Last night's backups: one never opened, one opened to test a restore, written to and
    // closed (its log and double-write file stay beside it). The source then goes on.
    insert_records(disk_, 1, 3);
    take(norvane_backup(disk_, at("nightly.nvx").c_str()));
    take(norvane_backup(disk_, at("tested.nvx").c_str()));
    NorvaneHandle* tested = norvane_open(at("tested.nvx").c_str());
    ASSERT_NE(tested, nullptr) << last_error();
    insert_records(tested, 10, 10);
    norvane_close(tested);
    ASSERT_TRUE(fs::exists(at("tested.nvx.dwb")) && fs::exists(at("tested.nvx.wal")));
    insert_records(disk_, 4, kSourceRecords);
    // Something that no create leaves, at a free name's create temporary name.
    std::ofstream(at("blocked.nvx.creating")) << "notes";
    fs::create_directories(at("folder"));
    if (auto made = norvane::testing::make_special_file(norvane::testing::SpecialKind::CharDevice, at("device"));
        !made) {
      std::cout << "not tested: " << made.error() << "\n";  // no right to make device nodes
    }
  }
  void close_scene() {
    norvane_close(disk_);
    norvane_close(ram_);
    norvane_close(other_);
    disk_ = ram_ = other_ = nullptr;
  }
  void TearDown() override {
    close_scene();
    FfiTest::TearDown();
  }
  std::string at(const std::string& name) const { return (scene_ / name).string(); }

  std::vector<Writer> writers() {
    const auto redacted = [](const std::string&) { return std::string("<path>"); };
    return {
        {"norvane_snapshot", false,
         [&](const std::string& target) {
           return norvane_snapshot(ram_, target.c_str()) == 0 ? Answer("done") : last_error();
         },
         [](const std::string& why) { return "I/O error: snapshot refused: " + why; }, redacted,
         [&](const std::string& target) {
           NorvaneHandle* h = norvane_create_ram_db(at("restored-snapshot.nvx").c_str(), 0);
           const bool whole = h != nullptr && norvane_restore(h, target.c_str()) == 0 && norvane_count(h, "t") == kSourceRecords;
           norvane_close(h);
           return whole;
         }},
        {".BACKUP", false,
         [&](const std::string& target) {
           const std::string answer = take(norvane_query(disk_, (".BACKUP '" + target + "'").c_str()));
           return answer.starts_with(R"({"ok":true)") ? Answer("done") : answer;
         },
         [](const std::string& why) {
           return R"({"ok":false,"result":"Database corrupted: Failed to write backup file: )" + why + "\"}";
         },
         redacted,
         [&](const std::string& target) {
           NorvaneHandle* h = norvane_open(at("restored-logical.nvx").c_str());
           const std::string answer = take(norvane_query(h, (".RESTORE '" + target + "'").c_str()));
           const bool whole = answer.starts_with(R"({"ok":true)") && norvane_count(h, "t") == kSourceRecords;
           norvane_close(h);
           return whole;
         }},
        {"norvane_backup", true,
         [&](const std::string& target) {
           char* answer = norvane_backup(disk_, target.c_str());
           return answer != nullptr ? (take(answer), Answer("done")) : last_error();
         },
         [](const std::string& why) { return "NVX-IO-099: I/O error: backup: copy failed: " + why; }, redacted,
         [&](const std::string& target) {
           // Nothing of the file it replaced is left beside it.
           return !fs::exists(target + ".wal") && !fs::exists(target + ".dwb") && count_in(target) == kSourceRecords;
         }},
    };
  }

  fs::path scene_;
  NorvaneHandle* disk_ = nullptr;
  NorvaneHandle* ram_ = nullptr;
  NorvaneHandle* other_ = nullptr;
};

TEST_F(BackupTargets, EveryWriterRefusesWhatAnotherDatabaseNeedsAndReplacesTheRest) {
  // One folder for all three writers: a refused call changes nothing, and only the file
  // backup, last, replaces what the others refuse.
  make_scene("scene");
  for (const Writer& writer : writers()) {
    const std::string own = at(writer.name == "norvane_snapshot" ? "ram.nvx" : "own.nvx");
    const auto shown = writer.shown;
    const auto role_of = [&](const std::string& role, const std::string& page_file) {
      return "the destination is " + role + " of the database file '" + shown(at(page_file)) + "'";
    };
    // The refusal of a database file: a file backup replaces only one nothing needs.
    const auto page_file = [&](const std::string& why_for_backup) -> std::optional<std::string> {
      return "the destination is " + (writer.writes_page_file ? why_for_backup : std::string("a database file"));
    };
    struct Case {
      std::string what;
      std::string target;
      std::optional<std::string> refusal;  // none: written
    };
    const std::vector<Case> cases = {
        {"own page file", own, "the destination is the database file itself"},
        {"own log", own + ".wal", "the destination is the database's log"},
        {"own copy", own + ".dwb", "the destination is the database's double-write file"},
        {"open database's page file", at("other.nvx"), page_file("a database file another handle has open")},
        {"open database's log", at("other.nvx.wal"), role_of("the log", "other.nvx")},
        {"open database's copy", at("other.nvx.dwb"), role_of("the double-write file", "other.nvx")},
        {"unclean page file, records in its log", at("unclean.nvx"),
         page_file("a database file that needs its log '" + shown(at("unclean.nvx.wal")) +
                   "' to open: the log holds writes the file lacks")},
        {"unclean page file, its last flush in its copy", at("flushed.nvx"),
         page_file("a database file that needs its double-write file '" + shown(at("flushed.nvx.dwb")) +
                   "' to open: the open writes the last flush back from it")},
        {"unclean log", at("unclean.nvx.wal"), role_of("the log", "unclean.nvx")},
        {"unclean copy", at("unclean.nvx.dwb"), role_of("the double-write file", "unclean.nvx")},
        {"create's temporary name", at("new.nvx.creating"), role_of("the create's temporary file", "new.nvx")},
        {"name whose temporary name holds another file", at("blocked.nvx"),
         writer.writes_page_file ? std::optional<std::string>("the destination's create temporary name is taken by a file "
                                                              "no create made '" + shown(at("blocked.nvx.creating")) +
                                                              "'; move it aside")
                                 : std::nullopt},
        {"folder", at("folder"), shown(at("folder")) + " is a directory, not a regular file"},
        {"device", at("device"), shown(at("device")) + " is a character device, not a regular file"},
        {"backup never opened", at("nightly.nvx"), writer.writes_page_file ? std::nullopt : page_file("")},
        {"backup opened, written and closed", at("tested.nvx"), writer.writes_page_file ? std::nullopt : page_file("")},
        {"new name", at("copy-by-" + writer.name.substr(writer.name.find_first_not_of('.'))), std::nullopt},
    };
    auto before = files_under(scene_);
    for (const Case& c : cases) {
      if (c.what == "device" && !fs::exists(fs::symlink_status(c.target))) continue;  // could not be made
      const Answer answer = writer.run(c.target);
      if (c.refusal) {
        EXPECT_EQ(answer, writer.refused(*c.refusal)) << writer.name << ", " << c.what;
        EXPECT_TRUE(files_under(scene_) == before) << writer.name << ", " << c.what << ": a file changed";
      } else {
        EXPECT_EQ(answer, "done") << writer.name << ", " << c.what;
        EXPECT_TRUE(writer.gives_back_source(c.target)) << writer.name << ", " << c.what;
        before = files_under(scene_);
      }
    }
  }
  // Nothing of the databases next door was lost: the open one goes on, the unclean ones
  // recover every record they held.
  insert_records(other_, 6, 6);
  close_scene();
  EXPECT_EQ(count_in(at("other.nvx")), 6) << last_error();
  EXPECT_EQ(count_in(at("unclean.nvx")), 5) << last_error();
  EXPECT_EQ(count_in(at("flushed.nvx")), 3) << last_error();
}

// Tonight's file backup over last night's opens every night, whatever last night's was put
// through: a backup opened, written and closed leaves a log and a double-write file of its
// own state beside it, which must not be kept beside the next backup.
TEST_F(BackupTargets, NightlyFileBackupsOverOneAnotherAllOpen) {
  scene_ = dir_;
  const std::string source = at("app.nvx");
  const std::string nightly = at("backups/app.nvx");
  NorvaneHandle* h = norvane_open(source.c_str());
  ASSERT_NE(h, nullptr);
  for (int night = 1; night <= 4; ++night) {
    insert_records(h, night, night);
    ASSERT_NE(take(norvane_backup(h, nightly.c_str())), "<null>") << "night " << night << ": " << last_error();
    // Every other night the restore is tested on the backup itself.
    if (night % 2 == 0) continue;
    NorvaneHandle* restored = norvane_open(nightly.c_str());
    ASSERT_NE(restored, nullptr) << "night " << night << ": " << last_error();
    EXPECT_EQ(norvane_count(restored, "t"), night);
    insert_records(restored, 100, 100);
    norvane_close(restored);
  }
  norvane_close(h);
  EXPECT_EQ(count_in(nightly), 4) << last_error();
}

// A kill at any system call of tonight's file backup leaves a file that opens, whether it
// went over last night's, which was opened, written to and closed (its log and double-write
// file, which the backup removes, lie beside it), or to a name where nothing was (which it
// holds as a create does). What opens is last night's with what it held, or nothing at all
// (an open then creates a database there), or tonight's, whole. And the next night's backup
// over whatever the kill left opens with the source's records.
TEST_F(BackupTargets, AKillAtAnyCallOfABackupLeavesAFileThatOpens) {
  scene_ = dir_;
  const std::string source = at("app.nvx");
  const std::string nightly = at("nightly.nvx");
  NorvaneHandle* h = norvane_open(source.c_str());
  ASSERT_NE(h, nullptr) << last_error();
  insert_records(h, 1, 3);
  ASSERT_NE(take(norvane_backup(h, nightly.c_str())), "<null>") << last_error();
  insert_records(h, 4, kSourceRecords);
  norvane_close(h);
  NorvaneHandle* restored = norvane_open(nightly.c_str());
  ASSERT_NE(restored, nullptr) << last_error();
  insert_records(restored, 10, 10);
  norvane_close(restored);
  constexpr int64_t kLastNight = 4;
  // Last night's backup, kept aside to be put back before every run over it.
  const fs::path kept = dir_ / "kept";
  fs::create_directories(kept);
  for (const char* suffix : {"", ".wal", ".dwb"}) {
    ASSERT_TRUE(fs::copy_file(nightly + suffix, kept / ("nightly.nvx" + std::string(suffix))));
  }
  const auto put_back = [&](bool over_last_night) {
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.is_regular_file() && entry.path().filename().string().starts_with("nightly.nvx")) fs::remove(entry.path());
    }
    if (!over_last_night) return;
    for (const auto& entry : fs::directory_iterator(kept)) fs::copy_file(entry.path(), dir_ / entry.path().filename());
  };
  // The backup in a child, ended by a kill at its call `kill_at` (none: it runs whole):
  // "done " and the number of its calls when it ran whole.
  const auto back_up = [&](std::optional<uint64_t> kill_at) {
    return norvane::testing::text_from_child([] { return true; }, [&] {
      NorvaneHandle* app = norvane_open(source.c_str());
      if (app == nullptr) return std::string("open failed");
      norvane::testing::FileCallFaults faults;
      if (kill_at) faults.end_process_at(*kill_at);
      char* answer = norvane_backup(app, nightly.c_str());
      const std::string text = answer != nullptr ? "done " + std::to_string(faults.calls().size()) : last_error();
      norvane_free_string(answer);
      return text;
    });
  };
  for (const bool over_last_night : {true, false}) {
    const std::string scenario = over_last_night ? "over last night's" : "at a free name";
    put_back(over_last_night);
    const std::string whole = back_up(std::nullopt);
    ASSERT_TRUE(whole.starts_with("done ")) << scenario << ": " << whole;
    const uint64_t calls = std::stoull(whole.substr(5));
    ASSERT_GT(calls, 3u) << scenario;
    for (uint64_t kill_at = 0; kill_at < calls; ++kill_at) {
      const std::string at_call = scenario + ", kill at call " + std::to_string(kill_at);
      put_back(over_last_night);
      ASSERT_EQ(back_up(kill_at), "") << at_call;
      const int64_t left = count_in(nightly);
      const int64_t before = over_last_night ? kLastNight : 0;
      EXPECT_TRUE(left == before || left == kSourceRecords) << at_call << ": " << left << " records, " << last_error();
      EXPECT_FALSE(fs::exists(nightly + ".creating")) << at_call;
      const std::string next = back_up(std::nullopt);
      EXPECT_TRUE(next.starts_with("done ")) << at_call << ": " << next;
      EXPECT_EQ(count_in(nightly), kSourceRecords) << at_call << ": " << last_error();
    }
  }
}

}  // namespace
