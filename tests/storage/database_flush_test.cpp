// A flush as one unit: page 0 counts the flushes, and the double-write copy and a
// memory-cap flush's checkpoint record carry the same number; a flush syncs the page file
// at most twice; and a flush cut off at any of its writes, killed at any of its system
// calls, or whose copy's commit fails past its header write, leaves, after the next open,
// the pages of one flush, with every acknowledged record and nothing for the repair to
// rebuild. The copy gives back the room of a big flush once it is no longer needed.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "io/double_write_file.h"
#include "io/file_events.h"
#include "storage/database/database.h"
#include "storage/database_test_support.h"
#include "support/crash_history.h"
#include "support/disk_record.h"
#include "support/file_call_faults.h"

namespace norvane::storage {
namespace {

using testing::read_file;
using testing::TempDir;

nlohmann::json record(int n, int version = 0) {
  return {{"n", n}, {"v", version}, {"text", "entry " + std::to_string(n) + " " + std::string(40 + n % 50, 'p')}};
}

void insert_range(Database& db, int from, int to) {
  for (int n = from; n <= to; ++n) ASSERT_EQ(db.insert("t", record(n)).value_or(""), "t_" + std::to_string(n));
}

// Records 1..`records` inserted and synced, then every one rewritten (version 1) and synced:
// the second flush is a big one, overwriting every leaf in place.
void load_then_rewrite_all(Database& db, int records) {
  ASSERT_NO_FATAL_FAILURE(insert_range(db, 1, records));
  ASSERT_TRUE(db.sync().has_value());
  for (int n = 1; n <= records; ++n) {
    ASSERT_TRUE(db.update("t", "t_" + std::to_string(n), record(n, 1)).value_or(false));
  }
  ASSERT_TRUE(db.sync().has_value());
}

// The database at `path` opens (accepting its companions; with `recovers`, after a crash
// its open recovered from), with nothing for the repair to rebuild, and holds exactly the
// records of `want` (per record: its version).
void expect_opens_holding(const std::string& path, const std::map<int, int>& want, bool recovers = false) {
  auto db = Database::open(path);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  Database& d = **db;
  if (recovers) {
    ASSERT_TRUE(d.repair_at_open().has_value()) << "the open recovered from nothing";
  }
  if (d.repair_at_open()) {
    EXPECT_FALSE(d.repair_at_open()->rebuilt) << d.repair_at_open()->why;
  }
  EXPECT_EQ(d.count("t").value_or(0), want.size());
  for (const auto& [n, version] : want) {
    auto got = d.get("t", "t_" + std::to_string(n));
    ASSERT_TRUE(got.has_value() && got->has_value()) << n;
    ASSERT_EQ((**got)["v"], version) << n;
  }
  EXPECT_TRUE(d.tree().check_structure(d.file()).ok());
}

uint64_t flush_in_page_zero(const std::string& path) {
  uint64_t flush = 0;
  std::memcpy(&flush, read_file(path).data() + 28, sizeof flush);
  return flush;
}

uint64_t flush_in_copy(const std::string& path, int64_t owner) {
  auto copy = io::DoubleWriteFile::open(path + ".dwb");
  EXPECT_TRUE(copy.has_value());
  auto contents = copy->read(owner);
  EXPECT_TRUE(contents.has_value() && contents->state == io::DoubleWriteFile::State::Whole);
  return contents ? contents->flush : 0;
}

TEST(DatabaseFlushTest, PageZeroTheCopyAndACapCheckpointCarryTheNumberOfTheFlush) {
  TempDir dir;
  const std::string path = dir.file("count.nvx");
  auto db = Database::create(path);
  ASSERT_TRUE(db.has_value());
  Database& d = **db;
  d.set_sync_mode(2);  // explicit syncs only
  const int64_t owner = d.header().created_at;
  EXPECT_EQ(flush_in_page_zero(path), 0u) << "a new file";

  ASSERT_NO_FATAL_FAILURE(insert_range(d, 1, 10));
  ASSERT_TRUE(d.sync().has_value());
  EXPECT_EQ(d.header().last_flush, 1u);
  EXPECT_EQ(flush_in_page_zero(path), 1u);
  EXPECT_EQ(flush_in_copy(path, owner), 1u);
  ASSERT_NO_FATAL_FAILURE(insert_range(d, 11, 20));
  ASSERT_TRUE(d.sync().has_value());
  EXPECT_EQ(flush_in_page_zero(path), 2u);
  EXPECT_EQ(flush_in_copy(path, owner), 2u);

  // A flush at the memory cap leaves a checkpoint record carrying its number.
  d.set_dirty_page_cap(16 * 4096);
  int next = 21;
  while (d.header().last_flush == 2) {
    ASSERT_NO_FATAL_FAILURE(insert_range(d, next, next));
    ++next;
  }
  const uint64_t capped = d.header().last_flush;
  EXPECT_EQ(flush_in_page_zero(path), capped);
  EXPECT_EQ(flush_in_copy(path, owner), capped);
  bool missing = true;
  auto log = Wal::inspect(path + ".wal", &missing);
  ASSERT_TRUE(log.has_value());
  uint64_t checkpoints = 0;
  for (const auto& e : log->records) {
    if (e.op != WalOp::Checkpoint) continue;
    ++checkpoints;
    EXPECT_EQ(e.txn_id, capped);
  }
  EXPECT_EQ(checkpoints, 1u);

  // The close's sync finds nothing left to flush (the cap's flush wrote every page and the
  // engine rows, and nothing changed since), then clears the mark (a flush of page 0 alone).
  db->reset();
  EXPECT_EQ(flush_in_page_zero(path), capped + 1);
  EXPECT_EQ(flush_in_copy(path, owner), capped + 1);
  EXPECT_EQ(read_file(path).substr(20, 4), std::string(4, '\0'));
}

TEST(DatabaseFlushTest, EveryFlushSyncsThePageFileAtMostTwice) {
  TempDir dir;
  const std::string path = dir.file("syncs.nvx");
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db.has_value());
    ASSERT_NO_FATAL_FAILURE(insert_range(**db, 1, 2000));
  }
  auto db = Database::open(path);
  ASSERT_TRUE(db.has_value());
  Database& d = **db;
  d.set_sync_mode(2);
  int next = 2001;
  const auto insert_and_sync = [&] {
    ASSERT_NO_FATAL_FAILURE(insert_range(d, next, next + 299));
    next += 300;
    ASSERT_TRUE(d.sync().has_value());
  };
  const struct {
    const char* name;
    std::function<void()> flush;
    uint32_t data_syncs;
  } steps[] = {
      // Page 0 on disk is clean: step 1 carries it marked, with the new pages.
      {"the first flush of a session", insert_and_sync, 2},
      {"a flush with new pages", insert_and_sync, 2},
      // Page 0 on disk is marked already and no page is new: the in-place step alone.
      {"a flush that only rewrites pages",
       [&] {
         ASSERT_TRUE(d.update("t", "t_7", nlohmann::json{{"v", 1}}).value_or(false));
         ASSERT_TRUE(d.sync().has_value());
       },
       1},
      {"a flush at the memory cap",
       [&] {
         d.set_dirty_page_cap(32 * 4096);
         const uint64_t before = d.header().last_flush;
         while (d.header().last_flush == before) {
           ASSERT_NO_FATAL_FAILURE(insert_range(d, next, next));
           ++next;
         }
       },
       2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_NO_FATAL_FAILURE(step.flush());
    const auto& report = d.last_flush_report();
    EXPECT_EQ(report.data_syncs, step.data_syncs);
    EXPECT_EQ(report.double_write_syncs, 2u);
    EXPECT_GE(report.double_write_pages, 1u) << "page 0 at least";
  }
}

// Refuses every write of the page file from the `allow`-th one of a kind on: pages
// overwritten in place (below `flushed_pages`, the file's pages at the last flush) or new.
struct CutFlush : io::PageWriteObserver {
  uint32_t flushed_pages = 0;
  bool in_place = true;
  uint64_t allow = 0;
  uint64_t seen = 0;
  bool cut = false;
  io::IoResult<void> before_write(uint32_t page, std::span<const uint8_t>) override {
    if ((page < flushed_pages) != in_place) return {};
    if (seen++ < allow) return {};
    cut = true;
    return std::unexpected(io::IoError::io("cut off"));
  }
  void after_flush(uint32_t, uint32_t) override {}
};

TEST(DatabaseFlushTest, AFlushCutOffAtAnyWriteLeavesThePagesOfOneFlush) {
  const struct {
    const char* name;
    bool cap_flush;
    bool in_place;
    uint64_t allow;
  } cases[] = {
      {"a sync, before its first new page", false, false, 0},
      {"a sync, among its new pages", false, false, 3},
      {"a sync, before its first page in place", false, true, 0},
      {"a sync, after one page in place", false, true, 1},
      {"a sync, after several pages in place", false, true, 6},
      {"a memory-cap flush, among its new pages", true, false, 2},
      {"a memory-cap flush, after one page in place", true, true, 1},
      {"a memory-cap flush, after several pages in place", true, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("cut.nvx");
    CutFlush cut;
    {
      auto db = Database::create(path);
      ASSERT_TRUE(db.has_value());
      Database& d = **db;
      d.set_sync_mode(2);
      ASSERT_NO_FATAL_FAILURE(insert_range(d, 1, 600));
      ASSERT_TRUE(d.sync().has_value());
      cut.flushed_pages = d.file().page_count();
      ASSERT_NO_FATAL_FAILURE(insert_range(d, 601, 900));
      for (int n = 1; n <= 600; n += 9) ASSERT_TRUE(d.update("t", "t_" + std::to_string(n), record(n, 1)).value_or(false));
      cut.in_place = c.in_place;
      cut.allow = c.allow;
      d.file().set_observer(&cut);
      auto flushed = c.cap_flush ? d.flush_at_memory_cap() : d.sync();
      d.file().set_observer(nullptr);
      ASSERT_TRUE(cut.cut) << "the flush has fewer writes of that kind";
      ASSERT_FALSE(flushed.has_value());
      // The database is read-only now: its destruction writes nothing, as a kill would.
    }
    std::map<int, int> want;
    for (int n = 1; n <= 900; ++n) want[n] = n <= 600 && n % 9 == 1 ? 1 : 0;
    ASSERT_NO_FATAL_FAILURE(expect_opens_holding(path, want, /*recovers=*/true));
  }
}

// A session of a database closed cleanly by a version before page 0's token (no token in
// page 0, and its copy, of an older version, moved aside): a big flush (its first, so
// page 0 goes out marked ahead of the copy), small flushes after it that give back the
// big one's room in the copy, and the close. A kill at any system call of those flushes,
// on entering it or on leaving it (the copy's cut among them): the next open accepts the
// page file with its own copy and holds every record as the writes before the kill left
// it, with nothing for the repair to rebuild.
TEST(DatabaseFlushTest, AKillAtAnyCallOfAFlushOpensWithItsOwnCopyAndLosesNothing) {
  TempDir dir;
  const std::string path = dir.file("kill.nvx");
  std::map<int, int> versions;  // per record: its version
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db.has_value());
    ASSERT_NO_FATAL_FAILURE(insert_range(**db, 1, 300));
    for (int n = 1; n <= 300; ++n) versions[n] = 0;
  }
  std::string page_file = read_file(path);
  page_file.replace(128, 8, 8, '\0');
  testing::write_file(path, page_file);
  std::filesystem::remove(path + ".dwb");
  norvane::testing::DiskRecord disk(dir.path(), /*record_calls=*/true);
  // The records as each step's writes leave them: a kill during step k's flush finds them.
  std::vector<std::map<int, int>> expected;
  {
    auto db = Database::open(path);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    Database& d = **db;
    d.set_sync_mode(2);
    const auto step = [&](const std::function<void()>& writes, bool close) {
      writes();
      expected.push_back(versions);
      disk.mark(expected.size());
      if (close) {
        db->reset();
      } else {
        ASSERT_TRUE(d.sync().has_value());
      }
      disk.mark(0);  // the next step's writes are no flush's
    };
    const auto rewrite = [&](int from, int to, int every) {
      for (int n = from; n <= to; n += every) {
        ASSERT_TRUE(d.update("t", "t_" + std::to_string(n), record(n, ++versions[n])).value_or(false));
      }
    };
    ASSERT_NO_FATAL_FAILURE(step(
        [&] {
          rewrite(1, 300, 1);
          insert_range(d, 301, 1200);
          for (int n = 301; n <= 1200; ++n) versions[n] = 0;
        },
        false));
    for (int small = 0; small < 3; ++small) ASSERT_NO_FATAL_FAILURE(step([&] { rewrite(1 + small, 1200, 97); }, false));
    ASSERT_NO_FATAL_FAILURE(step([&] { rewrite(5, 1200, 401); }, true));
  }
  disk.stop();
  const auto& events = disk.events();
  int images = 0;
  size_t at_step = 0;  // the step whose flush the events belong to (0: none)
  // A kill on entering and on leaving each call; under the sanitizers one of the two, each
  // in turn from call to call.
  const uint64_t stride = norvane::testing::crash_point_stride("NORVANE_FLUSH_KILL_STRIDE", 2);
  for (uint64_t i = 0; i < events.size(); ++i) {
    if (events[i].kind == norvane::testing::DiskRecord::Kind::Mark) at_step = events[i].offset;
    if (at_step == 0 || events[i].kind != norvane::testing::DiskRecord::Kind::Enter) continue;
    const std::string what = "step " + std::to_string(at_step) + ", " +
                             norvane::testing::call_name(static_cast<io::FileCall>(events[i].offset)) + " of " +
                             events[i].file;
    for (const uint64_t at : {i, i + 1}) {
      if (at % stride != 0) continue;
      SCOPED_TRACE(what + (at == i ? ", a kill on entering" : ", a kill on leaving"));
      TempDir image;
      disk.build_kill_image(at, image.path());
      ++images;
      ASSERT_NO_FATAL_FAILURE(expect_opens_holding((image.path() / "kill.nvx").string(), expected[at_step - 1]));
    }
  }
  EXPECT_GT(images, 0) << "the flushes made no system call";
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.kind == norvane::testing::DiskRecord::Kind::Resize && e.file == "kill.nvx.dwb";
  })) << "no flush gave back room of the copy: no kill came before, at or after a cut";
}

// The double-write file gives back the room of a big flush once it is durable: after the
// first small flush after it (which keeps the big one's copy as the one before it) the
// file is still the big one's length; from the second on it holds the header's page and
// at most the copies of the last two flushes. A clean close leaves a header that checks,
// naming the close's own copy (page 0's image) of the file's last flush, and keeps no
// other copy that lies behind it.
TEST(DatabaseFlushTest, TheCopyGivesBackTheRoomOfABigFlushOnceItIsDurable) {
  TempDir dir;
  const std::string path = dir.file("shrink.nvx");
  const std::string copy_path = path + ".dwb";
  auto db = Database::create(path);
  ASSERT_TRUE(db.has_value());
  Database& d = **db;
  d.set_sync_mode(2);
  ASSERT_NO_FATAL_FAILURE(load_then_rewrite_all(d, 3000));
  const uint64_t big = testing::file_size(copy_path);
  ASSERT_GT(d.last_flush_report().double_write_pages, 40u);
  EXPECT_GE(big, (1 + d.last_flush_report().double_write_pages) * io::kPageSize);
  // A small flush's copy: a directory page and an image of each page it overwrites.
  std::vector<uint64_t> small_copies;
  for (int small = 1; small <= 4; ++small) {
    SCOPED_TRACE("small flush " + std::to_string(small));
    ASSERT_TRUE(d.update("t", "t_" + std::to_string(small * 101), record(small * 101, 2)).value_or(false));
    ASSERT_TRUE(d.sync().has_value());
    const auto& report = d.last_flush_report();
    ASSERT_LT(report.double_write_pages, 10u);
    small_copies.push_back((1 + report.double_write_pages) * io::kPageSize);
    const uint64_t length = testing::file_size(copy_path);
    if (small == 1) {
      EXPECT_EQ(length, big) << "the big flush's copy is the one before the copy in force";
    } else {
      EXPECT_LE(length, io::kPageSize + small_copies[small - 2] + small_copies[small - 1]);
    }
  }
  db->reset();
  // The close's flush, the session's last, writes page 0 alone: the file keeps its copy (a
  // directory page and page 0's image) and, when that lies behind it, the last small one.
  EXPECT_LE(testing::file_size(copy_path), io::kPageSize + small_copies.back() + 2 * io::kPageSize);
  const std::string page_file = read_file(path);
  auto header = DatabaseHeader::decode({reinterpret_cast<const uint8_t*>(page_file.data()), io::kPageSize});
  ASSERT_TRUE(header.has_value());
  auto copy = io::DoubleWriteFile::open(copy_path);
  ASSERT_TRUE(copy.has_value());
  auto contents = copy->read(header->created_at);
  ASSERT_TRUE(contents.has_value());
  EXPECT_EQ(contents->state, io::DoubleWriteFile::State::Whole);
  EXPECT_EQ(contents->flush, header->last_flush);
  EXPECT_EQ(contents->token_after, header->flush_token);
  ASSERT_EQ(contents->copied.size(), 1u);
  EXPECT_EQ(contents->copied[0].page, 0u);
  EXPECT_TRUE(contents->fresh.empty());
}

// Refuses, once, the `nth` call of `kind` made on a double-write file after it is set.
class RefuseCopyCall : public io::FileEvents {
 public:
  RefuseCopyCall(io::FileCall kind, int nth) : kind_(kind), nth_(nth) { io::set_file_events(this); }
  ~RefuseCopyCall() override { io::set_file_events(nullptr); }
  int entering(io::FileCall call, const std::string& path) override {
    if (call != kind_ || !path.ends_with(".dwb") || seen_++ != nth_) return 0;
    refused = true;
    return EIO;
  }
  bool refused = false;

 private:
  io::FileCall kind_;
  int nth_;
  int seen_ = 0;
};

// A flush whose copy's commit fails from its header write on, after a big flush and small
// ones that cut the copy back: the header on disk names the copy in force before, or the
// one just staged. A kill then: the next open accepts the page file with its copy,
// whichever region the header names, and holds every record the writes left.
TEST(DatabaseFlushTest, ACommitThatFailsPastItsHeaderWriteThenAKillOpensFromEitherRegion) {
  const struct {
    const char* name;
    io::FileCall refused;
    int nth;  // a commit's calls: the region's sync, the header's write, the header's sync
  } cases[] = {
      {"the header's write refused (the header names the copy before)", io::FileCall::Write, 1},
      {"the header's sync refused (the header names the new copy)", io::FileCall::Sync, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("failed.nvx");
    std::map<std::string, std::string> killed;
    {
      auto db = Database::create(path);
      ASSERT_TRUE(db.has_value());
      Database& d = **db;
      d.set_sync_mode(2);
      ASSERT_NO_FATAL_FAILURE(load_then_rewrite_all(d, 2000));
      for (int n : {7, 8}) {
        ASSERT_TRUE(d.update("t", "t_" + std::to_string(n), record(n, 2)).value_or(false));
        ASSERT_TRUE(d.sync().has_value());
      }
      for (int n = 100; n <= 2000; n += 50) ASSERT_TRUE(d.update("t", "t_" + std::to_string(n), record(n, 3)).value_or(false));
      RefuseCopyCall refuse(c.refused, c.nth);
      ASSERT_FALSE(d.sync().has_value());
      ASSERT_TRUE(refuse.refused);
      killed = testing::folder_files(dir.path());
    }
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    for (const auto& [name, bytes] : killed) testing::write_file(dir.file(name), bytes);
    std::map<int, int> want;
    for (int n = 1; n <= 2000; ++n) want[n] = n >= 100 && n % 50 == 0 ? 3 : (n == 7 || n == 8 ? 2 : 1);
    ASSERT_NO_FATAL_FAILURE(expect_opens_holding(path, want, /*recovers=*/true));
  }
}

}  // namespace
}  // namespace norvane::storage
