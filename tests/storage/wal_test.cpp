/*
 * Tests the write-ahead log end to end against real files in a fresh temporary directory per test.
 * Logs are built byte by byte from a little-endian four-byte length followed by an encoded record,
 * so damage, torn tails and lengths that lie can be placed exactly. Each test then checks
 * `Wal::open`, `read_all` and `read_contents` under each recovery mode. The open-time scan decides
 * the next LSN and cuts only an incomplete last frame. `read_all` follows the recovery mode, and
 * `read_contents` lists every readable record with the damage between them. The last test feeds
 * hand-made contents to `plan_replay`.
 */
#include "storage/wal/wal.h"
#include "storage/wal/wal_replay_plan.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/atomic_file.h"
#include "util/events.h"

namespace norvane::storage {
namespace {

namespace fs = std::filesystem;

// One captured diagnostic, held as owned strings so it can be checked after the event is gone.
struct SeenEvent {
  util::EventLevel level;
  std::string target;
  std::string message;
};

// Collects the diagnostic events of the current thread while it lives.
class EventLog {
 public:
  EventLog()
      : receiver_([this](const util::Event& e) {
          // Events are kept in arrival order, so tests that expect a single warning check
          // `seen[0]` and the size together.
          seen.push_back({e.level, std::string(e.target), std::string(e.message)});
        }) {}
  std::vector<SeenEvent> seen;

 private:
  // Declared after `seen`, so it is built after the vector and destroyed before it, and the
  // callback never writes into a destroyed vector.
  util::ScopedEventReceiver receiver_;
};

// The view's table, key and value refer to the caller's strings, which must outlive its use; its
// LSN is left as default because appending assigns the LSN.
WalEntryView insert(std::string_view table, std::string_view key, std::string_view value) {
  WalEntryView v;
  v.op = WalOp::Insert;
  v.table = table;
  v.key = key;
  v.value = value;
  return v;
}

// Frames an entry the way the log stores it: the payload size as four little-endian bytes, then
// the payload. A 300-byte payload gets the prefix 2c 01 00 00.
std::string frame(const WalEntry& e) {
  const std::string payload = e.encode();
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  return out + payload;
}

// The same four-byte prefix on its own, for building frames whose length disagrees with what
// follows.
std::string length_field(uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

// Records with LSNs 1..n of table "t", key "k<lsn>".
std::vector<WalEntry> numbered(uint64_t n) {
  std::vector<WalEntry> out;
  for (uint64_t i = 1; i <= n; ++i) {
    // Plain inserts with transaction 0 and no old value, so each one is a stand-alone record.
    out.push_back(WalEntry::make(i, WalOp::Insert, 0, "t", fmt::format("k{}", i), fmt::format("v{}", i), std::nullopt));
  }
  return out;
}

// This and the next two helpers change one field of the default settings and leave the rest as
// they are.
WalSettings recovering(WalRecoveryMode mode) {
  WalSettings s;
  s.recovery_mode = mode;
  return s;
}

WalSettings syncing(WalSyncMode mode) {
  WalSettings s;
  s.sync_mode = mode;
  return s;
}

WalSettings compressing() {
  WalSettings s;
  s.compression = WalCompression::Zstd;
  return s;
}

// Reduces entries to their LSNs so whole sequences can be compared in one expectation.
std::vector<uint64_t> lsns(const std::vector<WalEntry>& entries) {
  std::vector<uint64_t> out;
  for (const auto& e : entries) out.push_back(e.lsn);
  return out;
}

class WalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` rewrites the trailing X's in place, so it needs the writable buffer of `pattern`;
    // the new directory becomes the test's private root.
    std::string pattern = (fs::path(::testing::TempDir()) / "wal_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "db.nvx.wal").string();
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps teardown from throwing when the directory is already gone.
    fs::remove_all(dir_, ec);
  }

  // Replaces the whole log atomically, which lets a test set exact starting bytes before any `Wal`
  // opens it.
  void write_log(const std::string& bytes) { ASSERT_TRUE(util::write_file_atomic(path_, bytes)); }
  void append_bytes(const std::string& bytes) {
    // No `O_CREAT`, so the log must already exist. This writes behind an open `Wal`'s back and
    // simulates damage that appears after the open-time scan.
    util::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(util::write_all(fd.get(), bytes));
  }
  std::string log_bytes() { return util::read_whole_file(path_).value_or("<missing>"); }
  uint64_t log_size() { return fs::file_size(path_); }

  // Uses EXPECT rather than ASSERT because the helper returns a value; a failed open still reports
  // the log's own error message.
  Wal open_ok(WalSettings settings = {}) {
    auto wal = Wal::open(path_, settings);
    EXPECT_TRUE(wal) << wal.error().message;
    return std::move(*wal);
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(WalTest, MissingOrEmptyLogStartsAtLsnOne) {
  // The first pass opens with no file at all, the second with a zero-length file; both must start
  // numbering at 1.
  for (bool create_empty : {false, true}) {
    if (create_empty) write_log("");
    Wal wal = open_ok();
    EXPECT_EQ(wal.next_lsn(), 1u);
    auto all = wal.read_all();
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
    // Removes the file the open created so that each pass starts from the state it names.
    fs::remove(path_);
  }
}

TEST_F(WalTest, NewLogIsOwnerOnlyAndParentsAreCreated) {
  // Neither `a` nor `b` exists yet, so the open must create both parent directories.
  path_ = (dir_ / "a" / "b" / "db.nvx.wal").string();
  Wal wal = open_ok();
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Masks off the file-type bits and compares only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WalTest, OpenFailsWhereTheParentCannotBeADirectory) {
  write_log("x");
  // `path_` is a regular file here, so a path beneath it cannot be created and the open fails with
  // an OS-level error.
  auto wal = Wal::open((fs::path(path_) / "db.wal").string());
  ASSERT_FALSE(wal);
  EXPECT_EQ(wal.error().kind, WalErrorKind::Os);
}

TEST_F(WalTest, AppendAssignsLsnsAndReadAllReturnsRecordsInOrder) {
  {
    Wal wal = open_ok();
    WalEntryView first = insert("users", "users_1", R"({"a":1})");
    first.lsn = 99;  // ignored: the log numbers its records
    // `value()` is the LSN the log assigned: 1 for the first record in an empty log.
    EXPECT_EQ(wal.append(first).value(), 1u);
    EXPECT_EQ(wal.append(WalEntry::make(0, WalOp::Update, 0, "users", "users_1", std::string(R"({"a":2})"),
                                        std::string(R"({"a":1})")))
                  .value(),
              2u);
    EXPECT_EQ(wal.append(WalEntryView::checkpoint()).value(), 3u);
  }
  // Reopening rescans the file, and three records give a next LSN of 4.
  Wal reopened = open_ok();
  EXPECT_EQ(reopened.next_lsn(), 4u);
  auto all = reopened.read_all();
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0], WalEntry::make(1, WalOp::Insert, 0, "users", "users_1", std::string(R"({"a":1})"), std::nullopt));
  EXPECT_EQ((*all)[1].op, WalOp::Update);
  EXPECT_EQ((*all)[1].old_value, std::string(R"({"a":1})"));
  EXPECT_EQ((*all)[2].op, WalOp::Checkpoint);
  for (const auto& e : *all) EXPECT_TRUE(e.checksum_matches());
  EXPECT_EQ(reopened.append(insert("t", "k", "v")).value(), 4u);
}

TEST_F(WalTest, AppendAllWritesConsecutiveRecordsInOneGo) {
  Wal wal = open_ok();
  ASSERT_TRUE(wal.append(insert("t", "a", "1")));
  const WalEntryView batch[] = {insert("t", "b", "2"), insert("_sys_metadata", "tables", "x"), insert("t", "c", "3")};
  // A batch returns the LSN of its first record: "a" took 1, so the batch gets 2, 3 and 4.
  EXPECT_EQ(wal.append_all(batch).value(), 2u);
  EXPECT_EQ(wal.next_lsn(), 5u);
  const uint64_t size = log_size();
  // An empty batch writes nothing and returns the current next LSN, 5.
  EXPECT_EQ(wal.append_all({}).value(), 5u);  // nothing to write
  EXPECT_EQ(log_size(), size);
  auto all = wal.read_all();
  ASSERT_TRUE(all);
  EXPECT_EQ(lsns(*all), (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ((*all)[2].table, "_sys_metadata");
}

// A group is one transaction: its records carry the first one's LSN, a Commit record of it
// ends them, and the LSNs go on from there, also after the log is opened again, so no later
// group takes the same id while the file holds this one.
TEST_F(WalTest, AppendGroupEndsTheRecordsWithTheCommitOfTheirFirstLsn) {
  {
    Wal wal = open_ok();
    ASSERT_TRUE(wal.append(insert("t", "a", "1")));
    const WalEntryView group[] = {insert("t", "b", "2"), insert("_sys_metadata", "tables", "x")};
    // The group's first record gets LSN 2, which is also its transaction id. The two records and
    // their Commit take 2, 3 and 4.
    EXPECT_EQ(wal.append_group(group).value(), 2u);
    EXPECT_EQ(wal.next_lsn(), 5u);
  }
  Wal wal = open_ok();
  EXPECT_EQ(wal.next_lsn(), 5u);
  const WalEntryView group[] = {insert("t", "c", "3"), insert("t", "d", "4")};
  // After the reopen the next group starts at 5, so its id differs from the earlier group's 2.
  EXPECT_EQ(wal.append_group(group).value(), 5u);
  auto all = wal.read_all();
  ASSERT_TRUE(all);
  std::vector<std::pair<WalOp, uint64_t>> ops;
  for (const auto& e : *all) ops.emplace_back(e.op, e.txn_id);
  const std::vector<std::pair<WalOp, uint64_t>> expected = {
      {WalOp::Insert, 0}, {WalOp::Insert, 2}, {WalOp::Insert, 2}, {WalOp::Commit, 2},
      {WalOp::Insert, 5}, {WalOp::Insert, 5}, {WalOp::Commit, 5}};
  EXPECT_EQ(ops, expected);
  EXPECT_EQ(lsns(*all), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  // The Commit record at index 3 carries only the op, LSN and transaction id, with no table, key
  // or values.
  EXPECT_TRUE((*all)[3].table.empty() && (*all)[3].key.empty() && !(*all)[3].value && !(*all)[3].old_value);
}

// A log of records 1..5 with one damaged record, read under each recovery mode.
struct DamageCase {
  const char* name;
  // LSN of the record that is replaced by damage, from 1 to 5.
  uint64_t damaged_lsn;
  bool undecodable;  // garbage instead of a wrong checksum
  WalRecoveryMode mode;
  std::vector<uint64_t> kept;  // empty with `error` set: the read fails
  std::string error;
};

// Gets WalTest's temporary directory and helpers, with one DamageCase per instantiation.
class WalDamageTest : public WalTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(WalDamageTest, ReadAllFollowsTheRecoveryMode) {
  const DamageCase& c = GetParam();
  std::string bytes;
  // Taken by value so the checksum can be altered on this copy only.
  for (WalEntry e : numbered(5)) {
    if (e.lsn == c.damaged_lsn && c.undecodable) {
      // A well-formed frame around three bytes that do not decode, so the frames after it stay
      // aligned.
      bytes += length_field(3) + "\x01\x02\x03";
      continue;
    }
    // Flipping the lowest bit leaves the record decodable but makes its stored checksum disagree
    // with its contents.
    if (e.lsn == c.damaged_lsn) e.checksum ^= 1;
    bytes += frame(e);
  }
  write_log(bytes);
  Wal wal = open_ok(recovering(c.mode));
  // Created after the open, so only warnings from `read_all` are counted, not any from the
  // open-time scan.
  EventLog events;
  auto all = wal.read_all();
  if (!c.error.empty()) {
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind, WalErrorKind::InvalidData);
    EXPECT_EQ(all.error().message, c.error);
    return;
  }
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(lsns(*all), c.kept);
  ASSERT_EQ(events.seen.size(), 1u);
  EXPECT_EQ(events.seen[0].level, util::EventLevel::Warn);
  EXPECT_EQ(events.seen[0].target, "norvane_db::storage::wal");
  // With {1, 2} kept the expected text is "WAL Recovery: 2 good entries, 1 corrupted/skipped"; the
  // damaged record always counts as one.
  EXPECT_EQ(events.seen[0].message,
            "WAL Recovery: " + std::to_string(c.kept.size()) + " good entries, 1 corrupted/skipped");
}

// Each case's `name` becomes the test name suffix; Strict fails, StopAtCorruption keeps records
// before the damage, and SkipCorrupted keeps those on both sides.
INSTANTIATE_TEST_SUITE_P(
    Modes, WalDamageTest,
    ::testing::Values(
        DamageCase{"StrictLastBadChecksum", 5, false, WalRecoveryMode::Strict, {}, "Corrupted WAL entry LSN=5"},
        DamageCase{"StrictMiddleUndecodable", 3, true, WalRecoveryMode::Strict, {},
                   "WAL deserialize error: io error: unexpected end of file"},
        DamageCase{"StopAtBadChecksum", 3, false, WalRecoveryMode::StopAtCorruption, {1, 2}, ""},
        DamageCase{"StopAtUndecodable", 3, true, WalRecoveryMode::StopAtCorruption, {1, 2}, ""},
        DamageCase{"SkipBadChecksum", 3, false, WalRecoveryMode::SkipCorrupted, {1, 2, 4, 5}, ""},
        DamageCase{"SkipUndecodable", 3, true, WalRecoveryMode::SkipCorrupted, {1, 2, 4, 5}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WalTest, ScanAtOpenSkipsDamagedRecords) {
  std::vector<WalEntry> entries = numbered(5);
  entries[4].checksum ^= 1;  // LSN 5 is bad: the next LSN is 5
  std::string bytes;
  for (const auto& e : entries) bytes += frame(e);
  // Both trailing frames are complete: 4 length bytes plus 2 payload bytes, which is the 6
  // expected below.
  write_log(bytes + length_field(2) + "zz");  // and an undecodable frame after it
  Wal wal = open_ok();
  // Only records 1 to 4 are good, so the highest good LSN is 4 and the next is 5.
  EXPECT_EQ(wal.next_lsn(), 5u);
  EXPECT_EQ(log_size(), bytes.size() + 6);  // complete frames are never cut
}

// A frame cut off by a crash is cut away at open, so later records stay readable.
TEST_F(WalTest, CutOffLastFrameIsCutBackAtOpen) {
  std::string ten;
  for (const auto& e : numbered(10)) ten += frame(e);
  // The frame of record 11, of which each case below writes only a prefix.
  const std::string eleventh = frame(numbered(11).back());
  struct Tail {
    const char* name;
    std::string bytes;
  };
  const Tail tails[] = {
      {"one length byte", eleventh.substr(0, 1)},
      {"three length bytes", eleventh.substr(0, 3)},
      {"length without payload", eleventh.substr(0, 4)},
      {"half a payload", eleventh.substr(0, eleventh.size() / 2)},
      {"all but one byte", eleventh.substr(0, eleventh.size() - 1)},
      {"a 64 MiB length", length_field(static_cast<uint32_t>(kWalMaxPayloadBytes)) + "abc"},
  };
  for (const Tail& tail : tails) {
    SCOPED_TRACE(tail.name);
    write_log(ten + tail.bytes);
    // Created before the open, because the cut is reported by the open itself.
    EventLog events;
    {
      Wal wal = open_ok();
      EXPECT_EQ(wal.next_lsn(), 11u);
      // Exactly the ten complete frames remain, and the cut bytes are gone.
      EXPECT_EQ(log_size(), ten.size());
      // The torn record never counted, so its LSN 11 goes to the first append after the crash.
      EXPECT_EQ(wal.append(insert("t", "after", "crash")).value(), 11u);
    }
    ASSERT_EQ(events.seen.size(), 1u);
    // The count is the tail's length, for example 1 for "one length byte".
    EXPECT_EQ(events.seen[0].message, "WAL: cut off " + std::to_string(tail.bytes.size()) +
                                          " bytes of an incomplete last record");
    // A fresh open rescans and finds the ten old records plus the appended one.
    auto all = open_ok().read_all();
    ASSERT_TRUE(all) << all.error().message;
    ASSERT_EQ(all->size(), 11u);
    EXPECT_EQ(all->back().key, "after");
  }
}

TEST_F(WalTest, FrameCutOffAfterOpenIsReportedByReadAll) {
  std::string ten;
  for (const auto& e : numbered(10)) ten += frame(e);
  write_log(ten);
  Wal strict = open_ok();
  // Both handles are opened before the damage exists, so neither open-time scan can cut it.
  Wal stopping = open_ok(recovering(WalRecoveryMode::StopAtCorruption));
  const std::string eleventh = frame(numbered(11).back());
  // Record 11 missing its last two bytes, added behind both handles.
  append_bytes(eleventh.substr(0, eleventh.size() - 2));

  auto failed = strict.read_all();
  ASSERT_FALSE(failed);
  // The 10 here matches the count of complete records before the tail, not a byte offset, which
  // would be far larger.
  EXPECT_EQ(failed.error().message, "Partial WAL entry at position 10");
  auto kept = stopping.read_all();
  ASSERT_TRUE(kept);
  // StopAtCorruption returns the ten complete records and no error.
  EXPECT_EQ(kept->size(), 10u);
}

// Damaged frames that readable frames follow are not a torn tail: the open keeps the whole
// log (the replay decides what the damage means), and records appended after the open are
// still found behind it.
TEST_F(WalTest, OpenCutsATornTailButNotDamageThatReadableFramesFollow) {
  const std::string first = frame(numbered(1).back());
  const std::string second = frame(numbered(2).back());
  const std::string third = frame(numbered(3).back());
  std::string shorter = second;
  shorter[0] = static_cast<char>(shorter[0] - 1);  // the length one byte short of the record
  struct Case {
    const char* name;
    std::string damaged;  // written after record 1
    bool followed;        // record 3 follows it
    std::vector<std::string> warnings;
  };
  // A length the log reports as above its cap, followed by two bytes.
  const std::string too_long = length_field(67'108'865) + "xx";
  // A length under the cap that is far longer than anything written after it.
  const std::string past_end = length_field(1'000'000) + "xx";
  const Case cases[] = {
      {"length above the cap, at the end", too_long, false,
       {"WAL: entry length 67108865 exceeds 64 MB cap — file may be corrupted",
        "WAL: cut off " + std::to_string(too_long.size()) + " bytes from a frame length above the cap on"}},
      {"length past the end, at the end", past_end, false,
       {"WAL: cut off " + std::to_string(past_end.size()) + " bytes of an incomplete last record"}},
      {"length above the cap, then a record", too_long, true,
       {"WAL: entry length 67108865 exceeds 64 MB cap — file may be corrupted"}},
      {"length past the end, then a record", past_end, true, {}},
      {"length one short, then a record", shorter, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = first + c.damaged + (c.followed ? third : "");
    write_log(bytes);
    EventLog events;
    {
      Wal wal = open_ok();
      // When record 3 follows, nothing is cut; at the end of the file the damage is cut back to
      // the end of record 1.
      EXPECT_EQ(log_size(), c.followed ? bytes.size() : first.size());
      // The scan skips the damage and counts record 3 when it follows; otherwise only record 1
      // counts.
      EXPECT_EQ(wal.next_lsn(), c.followed ? 4u : 2u);
      ASSERT_TRUE(wal.append(insert("t", "after", "open")));
    }
    std::vector<std::string> seen;
    for (const auto& e : events.seen) seen.push_back(e.message);
    EXPECT_EQ(seen, c.warnings);
    // `read_contents` reports damage as data rather than failing, so the appended record is
    // visible behind it.
    auto contents = open_ok().read_contents();
    ASSERT_TRUE(contents) << contents.error().message;
    // The record appended after the open takes LSN 4 when record 3 was found, and LSN 2 otherwise.
    EXPECT_EQ(lsns(contents->records), c.followed ? (std::vector<uint64_t>{1, 3, 4}) : (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(contents->records.back().key, "after");
    ASSERT_EQ(contents->damage.size(), c.followed ? 1u : 0u);
    if (c.followed) {
      EXPECT_EQ(contents->damage[0].offset, first.size());
      // The damage spans exactly the inserted bytes, so the scan resumes at record 3's true frame
      // boundary.
      EXPECT_EQ(contents->damage[0].end, first.size() + c.damaged.size());
      EXPECT_EQ(contents->damage[0].records_before, 1u);
    }
  }
}

// The replay's reading: every readable record, also past damage, whatever the recovery
// mode says, with where the damage lies; the damage is described, never an error.
TEST_F(WalTest, ReadContentsFindsRecordsPastDamageInEveryMode) {
  struct Case {
    const char* name;
    std::string damaged;  // written after records 1 and 2, followed by record 4
    const char* damage;   // start of the description; nullptr: no damage
  };
  const std::string third = frame(numbered(3).back());
  WalEntry bad_checksum = numbered(3).back();
  bad_checksum.checksum ^= 1;
  // Reused below: `longer` and `flipped` are copies of record 3's frame with one byte changed.
  std::string longer = third;
  longer[0] = static_cast<char>(longer[0] + 3);  // claims three bytes of record 4's frame
  std::string flipped = third;
  flipped[6] ^= 0x10;  // inside the LSN: the checksum no longer matches
  const Case cases[] = {
      {"clean", third, nullptr},
      {"checksum", frame(bad_checksum), "checksum mismatch at LSN 3"},
      {"flipped byte", flipped, "checksum mismatch at LSN "},
      {"undecodable", length_field(3) + "\x01\x02\x03", "a record does not decode: "},
      {"length above the cap", length_field(67'108'865) + third.substr(4), "frame length 67108865 exceeds"},
      {"length past the end", length_field(1'000'000) + third.substr(4), "frame length 1000000 runs past"},
      {"length too long", longer, "a record leaves 3 bytes of its frame unused"},
      {"garbage", std::string(100, '\x5a'), "frame length "},
      {"zeros", std::string(4096, '\0'), "a record does not decode: "},
  };
  std::string two;
  for (const auto& e : numbered(2)) two += frame(e);
  const std::string fourth = frame(numbered(4).back());
  for (const Case& c : cases) {
    // Every recovery mode must give the same contents; the mode governs only `read_all`.
    for (WalRecoveryMode mode :
         {WalRecoveryMode::Strict, WalRecoveryMode::StopAtCorruption, WalRecoveryMode::SkipCorrupted}) {
      SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(static_cast<int>(mode)));
      write_log(two + c.damaged + fourth);
      Wal wal = open_ok(recovering(mode));
      EXPECT_EQ(log_size(), two.size() + c.damaged.size() + fourth.size()) << "complete frames stay at open";
      auto contents = wal.read_contents();
      ASSERT_TRUE(contents) << contents.error().message;
      EXPECT_EQ(contents->file_size, log_size());
      if (std::string_view(c.name) == "clean") {
        EXPECT_EQ(lsns(contents->records), (std::vector<uint64_t>{1, 2, 3, 4}));
        EXPECT_TRUE(contents->damage.empty());
        continue;
      }
      EXPECT_EQ(lsns(contents->records), (std::vector<uint64_t>{1, 2, 4}));
      ASSERT_EQ(contents->damage.size(), 1u);
      const WalDamage& d = contents->damage[0];
      // Compared by prefix because some descriptions go on with details, such as which LSN or
      // length.
      EXPECT_TRUE(d.what.starts_with(c.damage)) << d.what;
      EXPECT_EQ(d.offset, two.size());
      // One damage entry covers the whole run up to record 4, even where the run holds several
      // frame lengths, as with 4096 zero bytes.
      EXPECT_EQ(d.end, two.size() + c.damaged.size());
      EXPECT_EQ(d.records_before, 2u);
      // Damage that readable records follow is not reported as a tail.
      EXPECT_FALSE(contents->tail());
    }
  }
}

TEST_F(WalTest, ReadContentsReportsDamageAppearingAfterTheOpenAsATail) {
  std::string two;
  for (const auto& e : numbered(2)) two += frame(e);
  const std::string fourth = frame(numbered(4).back());
  // A frame one byte short, a length over the cap, and two bytes too few for a length field.
  const std::string tails[] = {fourth.substr(0, fourth.size() - 1), length_field(67'108'865) + "xx", "\x01\x02"};
  for (const std::string& tail : tails) {
    write_log(two);
    Wal wal = open_ok();
    // Added behind the open handle, so the open never had a chance to cut it.
    append_bytes(tail);
    auto contents = wal.read_contents();
    ASSERT_TRUE(contents) << contents.error().message;
    EXPECT_EQ(lsns(contents->records), (std::vector<uint64_t>{1, 2}));
    // Damage at the very end, with nothing readable after it, is the tail, and it begins right
    // after record 2.
    ASSERT_TRUE(contents->tail());
    EXPECT_EQ(contents->tail()->offset, two.size());
    EXPECT_TRUE(contents->tail()->breaks_framing());
  }
}

TEST_F(WalTest, ReadContentsOfACompressedLogFindsRecordsPastDamage) {
  {
    Wal wal = open_ok(compressing());
    // A value of 5000 repeated bytes, which the compressed setting shrinks.
    ASSERT_TRUE(wal.append(insert("t", "k1", std::string(5000, 'a'))));
  }
  const uint64_t first_end = log_size();
  // A complete frame that does not decode, so the next open keeps it in place.
  append_bytes(length_field(3) + "zzz");
  {
    Wal wal = open_ok(compressing());
    ASSERT_TRUE(wal.append(insert("t", "k2", std::string(5000, 'b'))));
  }
  auto contents = open_ok(compressing()).read_contents();
  ASSERT_TRUE(contents) << contents.error().message;
  EXPECT_EQ(lsns(contents->records), (std::vector<uint64_t>{1, 2}));
  // The second record's value comes back decompressed across the damage.
  EXPECT_EQ(*contents->records[1].value, std::string(5000, 'b'));
  ASSERT_EQ(contents->damage.size(), 1u);
  EXPECT_EQ(contents->damage[0].offset, first_end);
}

TEST_F(WalTest, LengthAboveTheCapAfterOpenStopsReadAll) {
  write_log(frame(numbered(1).back()));
  Wal strict = open_ok();
  Wal skipping = open_ok(recovering(WalRecoveryMode::SkipCorrupted));
  // Added after both opens, so neither open-time scan saw it.
  append_bytes(length_field(67'108'865) + "xx");
  auto failed = strict.read_all();
  ASSERT_FALSE(failed);
  // Strict reports the over-cap length as an error.
  EXPECT_EQ(failed.error().message, "WAL entry length 67108865 exceeds 64 MB cap — file corrupted");
  auto kept = skipping.read_all();
  ASSERT_TRUE(kept);
  // SkipCorrupted returns the one record before the bad length instead of failing.
  EXPECT_EQ(kept->size(), 1u);
}

TEST_F(WalTest, TruncateEmptiesTheLogAndRestartsLsns) {
  Wal wal = open_ok();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(wal.append(insert("t", "k", "v")));
  ASSERT_TRUE(wal.append(WalEntryView::checkpoint()));
  // Truncation removes every record, including the checkpoint, so LSNs restart at 1.
  ASSERT_TRUE(wal.truncate());
  EXPECT_EQ(log_size(), 0u);
  EXPECT_EQ(wal.append(insert("t", "a", "1")).value(), 1u);
  EXPECT_EQ(wal.append(insert("t", "b", "2")).value(), 2u);
  auto all = wal.read_all();
  ASSERT_TRUE(all);
  EXPECT_EQ(lsns(*all), (std::vector<uint64_t>{1, 2}));
}

TEST_F(WalTest, FailedTruncateLeavesNoWriter) {
  Wal wal = open_ok();
  ASSERT_TRUE(wal.append(insert("t", "k", "v")));
  // The file disappears beneath an open writer.
  fs::remove(path_);
  auto truncated = wal.truncate();
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind, WalErrorKind::Os);
  // After the failed truncate the log holds no writer, and later appends fail instead of writing.
  EXPECT_FALSE(wal.has_writer());
  auto appended = wal.append(insert("t", "k", "v"));
  ASSERT_FALSE(appended);
  // The failure comes as the NotConnected kind with the text "WAL not open".
  EXPECT_EQ(appended.error(), (WalError{WalErrorKind::NotConnected, "WAL not open"}));
  EXPECT_FALSE(fs::exists(path_));  // truncate never creates the file
}

TEST_F(WalTest, SyncModeDecidesWhichAppendsReachStableStorage) {
  struct Case {
    WalSyncMode mode;
    WalOp op;
    uint64_t forced;
  };
  // OnCommit forces only Commit records, Always forces every append, and Never forces none, even
  // for a Commit.
  const Case cases[] = {
      {WalSyncMode::OnCommit, WalOp::Insert, 0}, {WalSyncMode::OnCommit, WalOp::Commit, 1},
      {WalSyncMode::Always, WalOp::Insert, 1},   {WalSyncMode::Never, WalOp::Commit, 0},
  };
  for (const Case& c : cases) {
    // Each case starts from a new file so its count begins at zero.
    fs::remove(path_);
    Wal wal = open_ok(syncing(c.mode));
    WalEntryView v;
    v.op = c.op;
    v.txn_id = 4;
    ASSERT_TRUE(wal.append(v));
    EXPECT_EQ(wal.forced_syncs(), c.forced) << static_cast<int>(c.mode) << " " << static_cast<int>(c.op);
  }
  // A batch holding a Commit record is forced once; the Commit that ends a group marks it
  // whole and is not forced.
  fs::remove(path_);
  // Default settings force the batch below, because it holds a Commit.
  Wal wal = open_ok();
  WalEntryView commit;
  commit.op = WalOp::Commit;
  const WalEntryView batch[] = {insert("t", "k", "v"), commit};
  ASSERT_TRUE(wal.append_all(batch));
  // The batch holds a Commit, so it causes exactly one forced sync.
  EXPECT_EQ(wal.forced_syncs(), 1u);
  const WalEntryView group[] = {insert("t", "k", "v"), insert("t", "l", "w")};
  ASSERT_TRUE(wal.append_group(group));
  // The group ends with its own Commit, yet the count does not rise.
  EXPECT_EQ(wal.forced_syncs(), 1u);
}

TEST_F(WalTest, RecordTooLargeForAFrameIsRefusedBeforeWriting) {
  Wal wal = open_ok();
  ASSERT_TRUE(wal.append(insert("t", "a", "1")));
  // The value alone fills the cap, so the encoded record with its table, key and other fields is
  // over it.
  const std::string huge(kWalMaxPayloadBytes, 'x');
  const WalEntryView batch[] = {insert("t", "b", "2"), insert("t", "c", huge)};
  // The whole batch is refused, including the small "b" record placed before the huge one.
  auto refused = wal.append_all(batch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WalErrorKind::InvalidInput);
  // The message counts the whole encoded record, which is larger than the value alone.
  EXPECT_EQ(refused.error().message, "WAL entry of " + std::to_string(kWalMaxPayloadBytes + 52) +
                                         " bytes exceeds 64 MB cap");
  ASSERT_TRUE(wal.append(insert("t", "d", "4")));
  auto all = open_ok().read_all();
  ASSERT_TRUE(all) << all.error().message;
  // Only "a" and "d" are in the file, so nothing of the refused batch reached it.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].key, "d");
}

// A write that fails halfway (here: the file-size limit) leaves no partial frame behind.
TEST_F(WalTest, FailedWriteLeavesNoPartialFrame) {
  // Runs in a child process, so the changed signal disposition and file-size limit never reach the
  // rest of the test binary. Each exit code from 10 to 15 identifies the step that failed.
  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_IGN);
        auto opened = Wal::open(path_);
        if (!opened) std::_Exit(10);
        Wal& wal = *opened;
        if (!wal.append(insert("t", "a", "1"))) std::_Exit(11);
        const uint64_t size = fs::file_size(path_);
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = size + 100;
        ::setrlimit(RLIMIT_FSIZE, &small);
        auto failed = wal.append(insert("t", "b", std::string(1000, 'x')));
        if (failed || failed.error().message.rfind("WAL write failed: ", 0) != 0) std::_Exit(12);
        if (fs::file_size(path_) != size) std::_Exit(13);
        ::setrlimit(RLIMIT_FSIZE, &old);
        if (!wal.append(insert("t", "c", "3"))) std::_Exit(14);
        auto all = wal.read_all();
        if (!all || all->size() != 2 || (*all)[1].key != "c") std::_Exit(15);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(WalTest, CompressedRecordsRoundTripAndAreFoundByTheScan) {
  const std::string value(20000, 'a');
  {
    Wal wal = open_ok(compressing());
    ASSERT_TRUE(wal.append(insert("t", "k1", value)));
    ASSERT_TRUE(wal.append(insert("t", "k2", "short")));
    // The whole log is smaller than one value, which shows the record was stored compressed.
    EXPECT_LT(log_size(), value.size());
    auto all = wal.read_all();
    ASSERT_TRUE(all) << all.error().message;
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(*(*all)[0].value, value);
  }
  EXPECT_EQ(open_ok().next_lsn(), 3u);  // the open-time scan decompresses whatever the settings
}

TEST_F(WalTest, MovedLogKeepsItsWriterAndCounter) {
  Wal wal = open_ok();
  ASSERT_TRUE(wal.append(insert("t", "a", "1")));
  // The moved-to log keeps the open writer and the next LSN, 2.
  Wal moved = std::move(wal);
  EXPECT_EQ(moved.append(insert("t", "b", "2")).value(), 2u);
  std::optional<Wal> slot;
  // A second move, into an optional, still keeps the counter, so the next LSN is 3.
  slot.emplace(std::move(moved));
  EXPECT_EQ(slot->append(insert("t", "c", "3")).value(), 3u);
}

// A replay plan: records behind the last checkpoint up to the first damage after it; damage
// before the checkpoint is passed over, damage after it is where the log is cut. A group
// (records of one transaction numbered from its id on) that the readable part ends before
// its Commit goes whole, the cut moved back to its first record; a transaction of another
// kind without its Commit stays, for the replay's filter.
TEST(WalReplay, PlanTakesTheRecordsBehindTheLastCheckpointUpToDamage) {
  // "I5" a record with LSN 5, "C5" a checkpoint, "#" damage between records; "G2.3" a
  // record of transaction 2 with LSN 3, "K2.4" the Commit of transaction 2 with LSN 4.
  // Record i starts at byte 100 i + 150, damage after i records at byte 100 i + 100.
  auto contents_of = [](const std::vector<std::string>& spec) {
    WalContents c;
    for (const auto& item : spec) {
      if (item == "#") {
        WalDamage d;
        d.offset = 100 * (c.records.size() + 1);
        d.records_before = c.records.size();
        d.what = "damage";
        c.damage.push_back(d);
        continue;
      }
      // Only "C" and "K" have their own ops; "I", "G" and "T" records are all plain inserts, told
      // apart only by transaction id and LSN.
      const WalOp op = item[0] == 'C' ? WalOp::Checkpoint : item[0] == 'K' ? WalOp::Commit : WalOp::Insert;
      const size_t dot = item.find('.');
      // Items without a dot belong to transaction 0.
      const uint64_t txn = dot == std::string::npos ? 0 : std::stoull(item.substr(1, dot - 1));
      const uint64_t lsn = std::stoull(dot == std::string::npos ? item.substr(1) : item.substr(dot + 1));
      c.offsets.push_back(100 * c.records.size() + 150);
      c.records.push_back(WalEntry::make(lsn, op, txn, "", "", std::nullopt, std::nullopt));
    }
    c.record_count = c.records.size();
    return c;
  };
  struct Case {
    const char* name;
    std::vector<std::string> log;
    uint64_t checkpoint;
    std::vector<uint64_t> applied;
    std::optional<uint64_t> cut_at;  // offset of the damage where the log is cut
    size_t dropped;
    size_t skipped;
  };
  // "a group with a hole": G2.2 starts at 100 × 1 + 150 = 250, so the cut moves back to 250 and
  // drops G2.2, G2.4 and K2.5, three records. "damage on both sides": the first damage precedes
  // the checkpoint and is skipped; the second comes after two records, at 300, and drops I5.
  const Case cases[] = {
      {"no checkpoint", {"I1", "I2"}, 0, {1, 2}, std::nullopt, 0, 0},
      {"middle", {"I1", "C2", "I3"}, 2, {3}, std::nullopt, 0, 0},
      {"largest lsn wins", {"C5", "C2", "I6"}, 5, {6}, std::nullopt, 0, 0},
      {"checkpoint last", {"I1", "C2"}, 2, {}, std::nullopt, 0, 0},
      {"damage without a checkpoint", {"I1", "#", "I3", "I4"}, 0, {1}, 200, 2, 0},
      {"damage first", {"#", "I2"}, 0, {}, 100, 1, 0},
      {"damage before the checkpoint", {"I1", "#", "I3", "C4", "I5"}, 4, {5}, std::nullopt, 0, 1},
      {"damage after the checkpoint", {"I1", "C2", "I3", "#", "I5", "I6"}, 2, {3}, 400, 2, 0},
      {"damage on both sides", {"#", "C2", "I3", "#", "I5"}, 2, {3}, 300, 1, 1},
      {"torn tail", {"C1", "I2", "#"}, 1, {2}, 300, 0, 0},
      {"a whole group", {"I1", "G2.2", "G2.3", "K2.4", "I5"}, 0, {1, 2, 3, 4, 5}, std::nullopt, 0, 0},
      {"a group without its commit at the end", {"I1", "G2.2", "G2.3"}, 0, {1}, 250, 2, 0},
      {"a group cut after its first record", {"C1", "G2.2"}, 1, {}, 250, 1, 0},
      {"a group with a hole", {"I1", "G2.2", "#", "G2.4", "K2.5"}, 0, {1}, 250, 3, 0},
      {"a group torn at its end", {"G1.1", "G1.2", "#"}, 0, {}, 150, 2, 0},
      {"another transaction without its commit", {"T9.1", "I2", "T9.3"}, 0, {1, 2, 3}, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReplayPlan plan = plan_replay(contents_of(c.log));
    EXPECT_EQ(plan.checkpoint_lsn, c.checkpoint);
    EXPECT_EQ(lsns(plan.records), c.applied);
    // Compares only the cut's offset, or its absence.
    EXPECT_EQ(plan.cut ? std::optional<uint64_t>(plan.cut->offset) : std::nullopt, c.cut_at);
    EXPECT_EQ(plan.dropped, c.dropped);
    EXPECT_EQ(plan.damage_skipped, c.skipped);
  }
}

}  // namespace
}  // namespace norvane::storage
