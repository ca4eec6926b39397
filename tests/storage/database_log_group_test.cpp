// A write that logs several records (a table made with its rules, a rule added to a table with
// records, a table dropped with its records, a plain table made, a batch of rows) is one
// append, replayed whole or not at all: its records carry one transaction id and a commit
// record ends them. Here the log a kill leaves after such a write is cut at every byte of the
// append (what a power cut keeps of an unforced append), as the replay plans it: none of
// the write's records until its commit record is there, and the log cut back to its first
// frame. A cut inside a frame leaves what a cut at its start does once the open has cut the
// torn frame off (the log's own tests show that), so the database itself is opened with
// the log cut on each frame boundary of the append, and with each of its frames damaged in
// turn (a hole): it opens as it stood before the write, or, with the whole append, after
// it, and announces the records it cut off.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "database_state.h"
#include "database_test_support.h"
#include "log_frames.h"
#include "storage/database/database.h"
#include "storage/wal/wal.h"
#include "storage/wal/wal_replay_plan.h"

namespace norvane::storage {
namespace {

using nlohmann::json;
using testing::Frame;
using testing::observe;
using testing::Seen;

constexpr const char* kDbName = "group.nvx";

struct GroupWrite {
  const char* name;
  std::function<bool(Database&)> write;
};

const GroupWrite kWrites[] = {
    {"a table made with a unique column",
     [](Database& db) {
       return db.create_table_with_constraints("u", {{"code", ConstraintKind::unique()}}).has_value();
     }},
    {"a rule added to a table with records",
     [](Database& db) { return db.create_table_with_constraints("t", {{"n", ConstraintKind::unique()}}).has_value(); }},
    {"a table dropped with its records", [](Database& db) { return db.drop_table("t").has_value(); }},
    {"a plain table made", [](Database& db) { return db.create_table("p").has_value(); }},
    {"a batch of rows",
     [](Database& db) {
       const RowWrite rows[] = {{"b_1", R"({"x":1})"}, {"b_2", R"({"x":2})"}, {"b_3", R"({"x":3})"}};
       return db.put_rows("b", rows).has_value();
     }},
};

// The database each write starts from, closed cleanly: a table with a unique column and
// three records.
const std::map<std::string, std::string>& base_files() {
  static const auto* files = [] {
    testing::TempDir dir;
    {
      auto db = Database::create(dir.file(kDbName));
      EXPECT_TRUE(db) << db.error().to_string();
      EXPECT_TRUE(db && (*db)->create_table_with_constraints("t", {{"email", ConstraintKind::unique()}}));
      for (int i = 1; db && i <= 3; ++i) {
        const std::string email = std::string("e").append(std::to_string(i)).append("@x");
        EXPECT_TRUE((*db)->insert("t", json{{"email", email}, {"n", i}}));
      }
    }
    return new std::map<std::string, std::string>(testing::folder_files(dir.path()));
  }();
  return *files;
}

// What a kill right after the write leaves: the files, with the states before and after the
// write. One record is written first, alone, so that the cut must keep what comes before.
struct Killed {
  std::map<std::string, std::string> files;
  Seen before;
  Seen after;
};

Killed kill_after(const GroupWrite& write) {
  Killed out;
  testing::TempDir dir;
  for (const auto& [name, bytes] : base_files()) testing::write_file(dir.file(name), bytes);
  auto db = Database::open(dir.file(kDbName));
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return out;
  (*db)->set_sync_mode(2);  // explicit syncs only: nothing reaches the page file
  EXPECT_TRUE((*db)->insert("t", json{{"email", "e4@x"}, {"n", 4}}));
  out.before = observe(**db);
  EXPECT_TRUE(write.write(**db));
  out.after = observe(**db);
  out.files = testing::folder_files(dir.path());
  return out;
}

// Opens the files with the log replaced and says what is wrong with what it finds.
std::string check_open(const std::map<std::string, std::string>& files, const std::string& log, const Seen& expected,
                       const std::string& expected_cut) {
  testing::TempDir dir;
  for (const auto& [name, bytes] : files) testing::write_file(dir.file(name), bytes);
  testing::write_file(dir.file(std::string(kDbName) + ".wal"), log);
  std::vector<std::string> cuts;
  auto db = testing::open_seeing_cuts(dir.file(kDbName), cuts);
  if (!db) return "open failed: " + db.error().to_string();
  const Seen seen = observe(**db);
  if (!seen.matches(expected)) return "the " + seen.difference(expected) + " differ";
  if (expected_cut.empty() != cuts.empty()) {
    return cuts.empty() ? "no cut announced" : "a cut announced: " + cuts.front();
  }
  if (!cuts.empty() && !cuts.front().ends_with(expected_cut)) return "the cut announced is " + cuts.front();
  return {};
}

std::string cut_text(size_t dropped, size_t offset) {
  return std::to_string(dropped) + " readable records from byte " + std::to_string(offset) + " on were cut off";
}

// What the open's replay would take from the log `log`, read as the open reads it.
ReplayPlan plan_for(const testing::TempDir& dir, const std::string& log) {
  const std::string path = dir.file("cut.wal");
  testing::write_file(path, log);
  bool missing = false;
  auto contents = Wal::inspect(path, &missing);
  EXPECT_TRUE(contents) << contents.error().message;
  return contents ? plan_replay(std::move(*contents)) : ReplayPlan{};
}

TEST(DatabaseLogGroup, AWriteOfSeveralRecordsIsReplayedWholeOrNotAtAll) {
  testing::TempDir scratch;
  for (const GroupWrite& write : kWrites) {
    SCOPED_TRACE(write.name);
    const Killed killed = kill_after(write);
    const std::string log = killed.files.at(std::string(kDbName) + ".wal");
    const std::vector<Frame> frames = testing::frames_of(log);
    // The write's frames: its records, then the commit record, all of one transaction id,
    // the first record's log sequence number.
    size_t first = 0;
    while (first < frames.size() && frames[first].entry.txn_id == 0) ++first;
    ASSERT_LT(first + 2, frames.size()) << "the write logged fewer than two records";
    const uint64_t txn = frames[first].entry.txn_id;
    EXPECT_EQ(txn, frames[first].entry.lsn);
    for (size_t i = first; i < frames.size(); ++i) EXPECT_EQ(frames[i].entry.txn_id, txn);
    EXPECT_EQ(frames.back().entry.op, WalOp::Commit);
    const size_t start = frames[first].offset;
    const size_t records = frames.size() - first;  // the write's, its commit record among them
    // The frames of the write wholly before a cut at `length`.
    auto whole_before = [&](size_t length) {
      size_t whole = 0;
      while (whole < records && frames[first + whole].offset + frames[first + whole].size <= length) ++whole;
      return whole;
    };

    // Every byte, as the replay plans it: none of the write's records, the log cut back to
    // its first frame, until the commit record is there.
    for (size_t length = start; length <= log.size(); ++length) {
      SCOPED_TRACE("log cut at byte " + std::to_string(length));
      const ReplayPlan plan = plan_for(scratch, log.substr(0, length));
      const size_t whole = whole_before(length);
      const size_t taken = static_cast<size_t>(
          std::count_if(plan.records.begin(), plan.records.end(), [&](const WalEntry& e) { return e.txn_id == txn; }));
      ASSERT_EQ(taken, whole == records ? records : 0);
      // A cut inside a frame leaves a torn tail there, which the plan cuts too.
      ASSERT_EQ(plan.cut.has_value(), length != start && whole != records);
      if (plan.cut) {
        ASSERT_EQ(plan.cut->offset, start);
        ASSERT_EQ(plan.dropped, whole);
      }
    }

    // The database, cut on each frame boundary of the write, and with each of its frames
    // damaged in turn.
    for (size_t whole = 0; whole <= records; ++whole) {
      const size_t length = whole == records ? log.size() : frames[first + whole].offset;
      const Seen& expected = whole == records ? killed.after : killed.before;
      const std::string fault = check_open(killed.files, log.substr(0, length), expected,
                                           whole == 0 || whole == records ? "" : cut_text(whole, start));
      ASSERT_EQ(fault, "") << "log cut after " << whole << " of the write's " << records << " frames";
    }
    for (size_t k = first; k < frames.size(); ++k) {
      std::string damaged = log;
      testing::flip_byte(damaged, frames[k]);
      const std::string fault = check_open(killed.files, damaged, killed.before, cut_text(records - 1, start));
      ASSERT_EQ(fault, "") << "frame " << k - first << " of the write damaged";
    }
  }
}

}  // namespace
}  // namespace norvane::storage
