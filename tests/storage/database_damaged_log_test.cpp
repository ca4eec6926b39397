// A log damaged after a crash: what the open replays, what it cuts and announces, and that no
// record ever shows a value older than the one the pages already hold. And a replay that
// cannot apply a record fails the open without writing anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <random>

#include "database_test_support.h"
#include "log_frames.h"
#include "storage/database/database.h"
#include "storage/database/integrity_check.h"
#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_scan.h"

namespace norvane::storage {
namespace {

using nlohmann::json;

using testing::Frame;
using testing::frames_of;
using testing::flip_byte;
using testing::open_seeing_cuts;

// The frame of the first record matching `op` and `key` (and holding `text` in its value).
const Frame& find_frame(const std::vector<Frame>& frames, WalOp op, std::string_view key, std::string_view text = "") {
  for (const auto& f : frames) {
    if (f.entry.op == op && f.entry.key == key && (text.empty() || f.entry.value.value_or("").find(text) != std::string::npos)) {
      return f;
    }
  }
  ADD_FAILURE() << "no such log record: " << key << " " << text;
  return frames.front();
}

// Each case runs the same writes in a process that is then killed, with the memory cap
// flushing once in the middle or not at all, damages the log it left, and opens the file:
//   t_1: a1, updated to a2 | cap flush after t_4 is inserted | t_1 updated to a3,
//   t_2: b1                |                                 | t_2 updated to b2,
//   t_3: c1, t_4: d1       |                                 | t_5: e1 inserted.
struct DamageCase {
  const char* name;
  bool cap_flush;
  // Damages the log; returns the offset where the open must cut it, if it must.
  std::function<std::optional<size_t>(std::string& log, const std::vector<Frame>& frames)> damage;
  std::vector<std::optional<std::string>> values;  // of t_1 .. t_5; nullopt: absent
};

class DatabaseDamagedLogTest : public ::testing::TestWithParam<DamageCase> {
 protected:
  void SetUp() override {
    auto db = Database::create(path_);
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE((*db)->create_table("t"));
  }  // closed cleanly: the log is empty

  void run_writes(bool cap_flush) {
    const int rc = testing::run_as_crashing_process([&] {
      auto opened = Database::open(path_);
      if (!opened) return 1;
      Database& db = **opened;
      db.set_sync_mode(2);  // only the cap flush writes pages
      for (const char* v : {"a1", "b1", "c1"}) {
        if (!db.insert("t", json{{"v", v}})) return 2;
      }
      if (!db.update("t", "t_1", json{{"v", "a2"}})) return 3;
      if (cap_flush) db.set_dirty_page_cap(1);
      if (!db.insert("t", json{{"v", "d1"}})) return 4;
      db.set_dirty_page_cap(Database::kDirtyPageCapBytes);
      if (!db.update("t", "t_1", json{{"v", "a3"}}) || !db.update("t", "t_2", json{{"v", "b2"}})) return 5;
      if (!db.insert("t", json{{"v", "e1"}})) return 6;
      testing::crash_now();
    });
    ASSERT_EQ(rc, 0);
  }

  testing::TempDir dir_;
  std::string path_ = dir_.file("damaged.nvx");
  std::string log_path_ = path_ + ".wal";
};

TEST_P(DatabaseDamagedLogTest, OpensWithNoOlderValueAndAnnouncesACutThatDroppedRecords) {
  const DamageCase& c = GetParam();
  run_writes(c.cap_flush);
  std::string log = testing::read_file(log_path_);
  const auto frames = frames_of(log);
  ASSERT_FALSE(frames.empty());
  const bool has_checkpoint = std::ranges::any_of(frames, [](const Frame& f) { return f.entry.op == WalOp::Checkpoint; });
  ASSERT_EQ(has_checkpoint, c.cap_flush) << "the cap flush leaves a checkpoint record in the log";
  const std::optional<size_t> cut = c.damage(log, frames);
  testing::write_file(log_path_, log);

  std::vector<std::string> cuts;
  auto opened = open_seeing_cuts(path_, cuts);
  ASSERT_TRUE(opened) << opened.error().to_string();
  Database& db = **opened;
  for (size_t i = 0; i < c.values.size(); ++i) {
    const std::string id = "t_" + std::to_string(i + 1);
    auto got = db.get("t", id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(*got ? std::optional<std::string>((**got)["v"].get<std::string>()) : std::nullopt, c.values[i]) << id;
  }
  const auto live = std::ranges::count_if(c.values, [](const auto& v) { return v.has_value(); });
  EXPECT_EQ(db.count("t").value_or(99), static_cast<uint64_t>(live));
  // What a crash may drop is no damage to the database: it verifies whole either way.
  const IntegrityReport integrity = check_integrity(db);
  EXPECT_TRUE(integrity.valid()) << integrity.issues.front();
  if (cut) {
    // Announced with where, why and how many records went: every frame behind the damage.
    const auto dropped = std::ranges::count_if(frames, [&](const Frame& f) { return f.offset > *cut; });
    ASSERT_EQ(cuts.size(), 1u);
    const std::string announced =
        "); " + std::to_string(dropped) + " readable records from byte " + std::to_string(*cut) + " on were cut off";
    EXPECT_TRUE(cuts[0].ends_with(announced)) << cuts[0];
    // Cut there: what the open appended since reads without damage.
    auto contents = scan_wal(log_path_, false, false);
    ASSERT_TRUE(contents);
    EXPECT_TRUE(contents->damage.empty());
  } else {
    EXPECT_TRUE(cuts.empty()) << cuts.front();
  }

  // The next open (after a clean close) finds the same values and nothing to cut.
  opened->reset();
  cuts.clear();
  auto reopened = open_seeing_cuts(path_, cuts);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_TRUE(cuts.empty()) << cuts.front();
  for (size_t i = 0; i < c.values.size(); ++i) {
    auto got = (*reopened)->get("t", "t_" + std::to_string(i + 1));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), c.values[i].has_value());
  }
}

using Values = std::vector<std::optional<std::string>>;
const Values kAll = {"a3", "b2", "c1", "d1", "e1"};
// What the pages of the cap flush hold: the writes before it.
const Values kAtCapFlush = {"a2", "b1", "c1", "d1", std::nullopt};
const Values kNone = {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};

INSTANTIATE_TEST_SUITE_P(
    Cases, DatabaseDamagedLogTest,
    ::testing::Values(
        DamageCase{"intact", true, [](std::string&, const std::vector<Frame>&) { return std::optional<size_t>(); },
                   kAll},
        // A crash in the middle of the last append: the open cuts the torn tail, nothing
        // readable followed it, so nothing is dropped.
        DamageCase{"torn last frame", true,
                   [](std::string& log, const std::vector<Frame>& frames) {
                     const Frame& last = find_frame(frames, WalOp::Insert, "t_5");
                     log.resize(last.offset + last.size / 2);
                     return std::optional<size_t>();
                   },
                   Values{"a3", "b2", "c1", "d1", std::nullopt}},
        // Everything since the last sync lies behind the damage: cut and announced.
        DamageCase{"torn first frame", false,
                   [](std::string& log, const std::vector<Frame>& frames) {
                     std::memset(log.data() + frames[0].offset + frames[0].size / 2, 0, frames[0].size - frames[0].size / 2);
                     return std::optional<size_t>(frames[0].offset);
                   },
                   kNone},
        // Behind the checkpoint record: the pages hold it, the replay starts after it.
        DamageCase{"torn first frame with a cap flush", true,
                   [](std::string& log, const std::vector<Frame>& frames) {
                     std::memset(log.data() + frames[0].offset + frames[0].size / 2, 0, frames[0].size - frames[0].size / 2);
                     return std::optional<size_t>();
                   },
                   kAll},
        DamageCase{"garbage after the checkpoint", true,
                   [](std::string& log, const std::vector<Frame>& frames) {
                     const Frame& f = find_frame(frames, WalOp::Update, "t_2", "b2");
                     std::mt19937 rng(7);
                     for (size_t i = 0; i < f.size; ++i) log[f.offset + i] = static_cast<char>(rng());
                     return std::optional<size_t>(f.offset);
                   },
                   Values{"a3", "b1", "c1", "d1", std::nullopt}},
        DamageCase{"flipped byte before the checkpoint", true,
                   [](std::string& log, const std::vector<Frame>& frames) {
                     flip_byte(log, find_frame(frames, WalOp::Update, "t_1", "a2"));
                     return std::optional<size_t>();
                   },
                   kAll},
        // The checkpoint record itself is lost: the records before it are replayed (the
        // pages hold the same values), the ones after it are cut and announced.
        DamageCase{"flipped byte in the checkpoint record", true,
                   [](std::string& log, const std::vector<Frame>& frames) {
                     const Frame& f = find_frame(frames, WalOp::Checkpoint, "");
                     flip_byte(log, f);
                     return std::optional<size_t>(f.offset);
                   },
                   kAtCapFlush},
        DamageCase{"flipped byte after the checkpoint", true,
                   [](std::string& log, const std::vector<Frame>& frames) {
                     const Frame& f = find_frame(frames, WalOp::Update, "t_2", "b2");
                     flip_byte(log, f);
                     return std::optional<size_t>(f.offset);
                   },
                   Values{"a3", "b1", "c1", "d1", std::nullopt}}),
    [](const auto& info) {
      std::string name;
      for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// A record the replay cannot apply (its leaf is damaged) fails the open, naming the record,
// and the open writes nothing: neither a page nor the log changes.
TEST(DatabaseFailedReplayTest, FailsNamingTheRecordAndWritesNothing) {
  testing::TempDir dir;
  const std::string path = dir.file("failed.nvx");
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db) << db.error().to_string();
    // Enough records for a tree of three levels: the open reads the root's children before
    // the replay, so the damaged leaf must lie below them to reach the replay.
    for (int i = 0; i < 3000; ++i) {
      ASSERT_TRUE((*db)->insert("t", json{{"v", "value " + std::to_string(i) + std::string(100, 'x')}}));
    }
  }  // closed cleanly: the log is empty
  const int rc = testing::run_as_crashing_process([&] {
    auto db = Database::open(path);
    if (!db || !(*db)->update("t", "t_200", json{{"v", "changed"}})) return 1;
    testing::crash_now();
  });
  ASSERT_EQ(rc, 0);
  // Damage the leaf that holds t_200.
  std::string file = testing::read_file(path);
  const size_t at = file.find("value 199x");
  ASSERT_NE(at, std::string::npos);
  ASSERT_GE(at, 4096u);
  file[at] ^= 0x01;
  testing::write_file(path, file);
  const auto before = testing::folder_files(dir.path());

  auto db = Database::open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), DbErrorKind::Corrupted) << db.error().to_string();
  EXPECT_TRUE(db.error().message().starts_with("log record LSN ")) << db.error().message();
  EXPECT_NE(db.error().message().find(" (update of 't:t_200') cannot be replayed: Page checksum mismatch at page " +
                                      std::to_string(at / 4096)),
            std::string::npos)
      << db.error().message();
  EXPECT_EQ(testing::folder_files(dir.path()), before) << "the refused open changed a file";
}

}  // namespace
}  // namespace norvane::storage
