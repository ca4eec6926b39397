// Backups and snapshots are written to a temporary file renamed over the target: a target
// that is a device, FIFO, socket or directory (or a link to one) would be replaced by a
// regular file. Each command refuses it in its own failure form and leaves it as it was;
// a regular file is still replaced. A snapshot or a logical backup (neither of which is a
// database file) never replaces a database file, and what is one is answered by one rule
// for the copy-target check and the watchdog alike.
#include <gmock/gmock.h>

#include <fstream>
#include <functional>
#include <iostream>

#include "ffi_fixture.h"
#include "storage/backup/copy_target.h"
#include "storage/database/file_set.h"
#include "support/special_files.h"
#include "util/json_reader.h"

namespace {

using norvane::testing::SpecialKind;
using ::testing::HasSubstr;

class CopyTargets : public FfiTest {
 protected:
  void SetUp() override {
    FfiTest::SetUp();
    disk_ = norvane_open(path("d.nvx").c_str());
    ASSERT_NE(disk_, nullptr);
    norvane_free_string(norvane_insert(disk_, "t", R"({"a":1})"));
    ram_ = norvane_create_ram_db(path("r.nvx").c_str(), 0);
    ASSERT_NE(ram_, nullptr);
    norvane_free_string(norvane_insert(ram_, "t", R"({"a":1})"));
  }
  void TearDown() override {
    norvane_close(disk_);
    norvane_close(ram_);
    FfiTest::TearDown();
  }

  // One command aimed at `target`: "done" when it succeeded, else its failure as the
  // caller sees it (the last error, or the statement's result).
  struct Command {
    std::string name;
    std::function<std::string(const std::string& target)> run;
    // The failure text for a refused target, given the refusal ("is a FIFO, ..."). The
    // last error shows paths as "<path>", and a statement's result repeats it.
    std::function<std::string(const std::string& refusal)> refused;
  };
  std::vector<Command> commands() {
    return {
        {"norvane_backup",
         [&](const std::string& target) {
           char* answer = norvane_backup(disk_, target.c_str());
           return answer != nullptr ? (take(answer), std::string("done")) : last_error();
         },
         [](const std::string& refusal) { return "NVX-IO-099: I/O error: backup: copy failed: <path> " + refusal; }},
        {"norvane_snapshot",
         [&](const std::string& target) {
           return norvane_snapshot(ram_, target.c_str()) == 0 ? std::string("done") : last_error();
         },
         [](const std::string& refusal) { return "I/O error: snapshot refused: <path> " + refusal; }},
        {".BACKUP",
         [&](const std::string& target) {
           const std::string answer = take(norvane_query(disk_, (".BACKUP '" + target + "'").c_str()));
           return answer.starts_with(R"({"ok":true)") ? std::string("done") : answer;
         },
         [](const std::string& refusal) {
           return R"({"ok":false,"result":"Database corrupted: Failed to write backup file: <path> )" + refusal + "\"}";
         }},
    };
  }

  NorvaneHandle* disk_ = nullptr;
  NorvaneHandle* ram_ = nullptr;
};

TEST_F(CopyTargets, TargetsThatAreNotRegularFilesAreRefusedAndKept) {
  for (const Command& command : commands()) {
    for (SpecialKind kind : norvane::testing::all_special_kinds()) {
      const std::string target = path(command.name.substr(command.name.find_first_not_of('.')) + "-" +
                                      norvane::testing::special_kind_name(kind));
      if (auto made = norvane::testing::make_special_file(kind, target); !made) {
        std::cout << "not tested: " << made.error() << "\n";  // no right to make device nodes
        continue;
      }
      const auto before = norvane::testing::identity_of(target);
      const std::string refusal = norvane::testing::special_kind_phrase(kind) + ", not a regular file";
      EXPECT_EQ(command.run(target), command.refused(refusal)) << command.name << " to " << target;
      EXPECT_EQ(norvane::testing::identity_of(target), before) << command.name << " to " << target;
    }
  }
}

TEST_F(CopyTargets, RegularFilesAreStillReplaced) {
  for (const Command& command : commands()) {
    const std::string target = path(command.name.substr(command.name.find_first_not_of('.')) + ".copy");
    std::ofstream(target) << "previous";
    EXPECT_EQ(command.run(target), "done") << command.name;
    EXPECT_GT(std::filesystem::file_size(target), std::string("previous").size()) << command.name;
  }
}

// A file backup renamed over a database another handle has open would leave that handle
// writing to a file no name leads to: everything it wrote, before and after, was lost at
// its close. An older backup (a database file no handle holds) is still replaced.
TEST_F(CopyTargets, AFileBackupNeverReplacesADatabaseAnotherHandleHasOpen) {
  const std::string other = path("other.nvx");
  NorvaneHandle* held = norvane_open(other.c_str());
  ASSERT_NE(held, nullptr);
  take(norvane_insert(held, "t", R"({"kept":1})"));
  EXPECT_EQ(take(norvane_backup(disk_, other.c_str())), "<null>");
  EXPECT_EQ(last_error(), "NVX-IO-099: I/O error: backup: copy failed: the destination is a database file another "
                          "handle has open");
  take(norvane_insert(held, "t", R"({"kept":2})"));
  norvane_close(held);
  held = norvane_open(other.c_str());
  ASSERT_NE(held, nullptr) << last_error();
  EXPECT_EQ(norvane_count(held, "t"), 2);
  norvane_close(held);

  const std::string older = path("backups/d.nvx");
  take(norvane_backup(disk_, older.c_str()));
  take(norvane_insert(disk_, "t", R"({"a":2})"));
  EXPECT_NE(take(norvane_backup(disk_, older.c_str())), "<null>") << last_error();
  NorvaneHandle* copy = norvane_open(older.c_str());
  ASSERT_NE(copy, nullptr) << last_error();
  EXPECT_EQ(norvane_count(copy, "t"), 2);
  norvane_close(copy);
}

TEST_F(CopyTargets, EveryCallerTellsADatabaseFileByTheSameRule) {
  const auto page_starting_with = [](const std::string& start) {
    std::string bytes = start;
    bytes.resize(4096, '\0');
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool database;
  };
  const Case cases[] = {
      {"written-magic", page_starting_with("AVRN"), true},
      {"second-magic", page_starting_with("NRVD"), true},
      {"short", "AV", false},
      {"foreign", page_starting_with("SQLite format 3"), false},
  };
  for (const auto& c : cases) {
    const std::string target = path(c.name);
    std::ofstream(target, std::ios::binary) << c.bytes;
    EXPECT_EQ(norvane::storage::is_database_file(target), c.database) << c.name;
    const norvane::storage::CopyTarget snapshot_target(target, "", norvane::storage::CopyKind::Other);
    EXPECT_EQ(snapshot_target.check().has_value(), !c.database) << c.name;
    const auto report = norvane::util::parse_json(take(norvane_watchdog(target.c_str())));
    ASSERT_TRUE(report.has_value()) << c.name;
    EXPECT_EQ((*report)["magic_valid"].get<bool>(), c.database) << c.name;
    const bool refused = norvane_snapshot(ram_, target.c_str()) != 0;
    EXPECT_EQ(refused, c.database) << c.name;
    if (refused) {
      EXPECT_THAT(last_error(), HasSubstr("the destination is a database file")) << c.name;
    }
    const std::string answer = take(norvane_query(disk_, (".BACKUP '" + target + "'").c_str()));
    EXPECT_EQ(answer.find("is a database file") != std::string::npos, c.database) << c.name << ": " << answer;
    if (c.database) {
      std::ifstream in(target, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes) << c.name;
    }
  }
}

}  // namespace
