/*
 * Exercises the RAM snapshot format and the file functions built on it. As the expected bytes
 * show, a snapshot is a u64 table count, then for each table a length-prefixed name, a u64 row
 * count and key/value text pairs, then a u64 count of id counters, each a table name and a u64.
 * Decoding must consume the whole input and fails on truncation, invalid UTF-8 or trailing bytes.
 * Loading replaces the store's tables and counters but keeps its name and limit. The fixture tests
 * cover saving beside the target through a temporary file, refusing database files as targets, and
 * loading only regular files.
 */
#include "storage/ram/ram_snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "storage/database/database.h"
#include "storage/database_test_support.h"
#include "storage/ram/ram_store.h"
#include "support/deadline.h"
#include "util/binary_codec.h"

namespace norvane::storage {
namespace {

using nlohmann::json;
using testing::TempDir;

// A limit no estimate in these tests comes near, so no insert is refused for size.
constexpr uint64_t kNoPracticalLimit = std::numeric_limits<uint64_t>::max() / 2;

// Eight bytes per value, as the 16-byte empty snapshot below confirms.
std::string le64(uint64_t v) {
  std::string out;
  util::BinaryWriter(out).u64(v);
  return out;
}
// Length-prefixed string: text("t") is 8 + 1 = 9 bytes.
std::string text(std::string_view s) { return le64(s.size()) + std::string(s); }

// Keys in the table's stored row order, which loading must preserve.
std::vector<std::string> keys_in_order(const RamStore& store, std::string_view table) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : store.table(table)->rows_in_order()) keys.emplace_back(key);
  return keys;
}

TEST(RamSnapshot, EmptyStoreIsSixteenZeroBytes) {
  RamStore store("s", kNoPracticalLimit);
  EXPECT_EQ(encode_ram_snapshot(store), std::string(16, '\0'));
}

TEST(RamSnapshot, BytesOfSmallTables) {
  RamStore empty_table("s", kNoPracticalLimit);
  ASSERT_TRUE(empty_table.create_table("t").has_value());
  // The table section is 8 + 9 + 8 = 25 bytes (count, name, zero rows) and the counter section is
  // 25 again (count, name, counter 0), so 50 in all.
  const std::string fifty = le64(1) + text("t") + le64(0) + le64(1) + text("t") + le64(0);
  EXPECT_EQ(fifty.size(), 50u);
  EXPECT_EQ(encode_ram_snapshot(empty_table), fifty);

  RamStore one_row("s", kNoPracticalLimit);
  ASSERT_TRUE(one_row.insert("t", json{{"a", 1}}).has_value());
  const std::string row = R"({"_id":"t_1","a":1})";
  // The row's value is the stored compact JSON, and after one insert the table's counter is 1.
  EXPECT_EQ(encode_ram_snapshot(one_row),
            le64(1) + text("t") + le64(1) + text("t_1") + text(row) + le64(1) + text("t") + le64(1));
}

TEST(RamSnapshot, RoundTripKeepsRowOrderCountersAndEmptyTables) {
  RamStore source("s", kNoPracticalLimit);
  ASSERT_TRUE(source.create_table("empty").has_value());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(source.insert("t", json{{"i", i}}).has_value());
  ASSERT_TRUE(source.remove("t", "t_2").value());
  ASSERT_TRUE(source.update("t", "t_1", json{{"i", 100}}).value());

  // A different name and limit plus a stale table, to show what loading replaces and what it
  // keeps.
  RamStore target("other", 1234);
  ASSERT_TRUE(target.insert("stale", json{{"x", 1}}).has_value());
  auto decoded = RamSnapshot::decode(encode_ram_snapshot(source));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  target.load_snapshot(std::move(*decoded));

  EXPECT_EQ(target.table("stale"), nullptr);
  EXPECT_EQ(target.table("empty")->row_count(), 0u);
  // Order survives removing t_2 and updating t_1 in place.
  EXPECT_EQ(keys_in_order(target, "t"), (std::vector<std::string>{"t_1", "t_3", "t_4"}));
  EXPECT_EQ(target.get("t", "t_1").value().value()["i"], 100);
  EXPECT_EQ(target.estimate_memory(), source.estimate_memory());
  // The limit and name are not part of a snapshot.
  EXPECT_EQ(target.memory_limit(), 1234u);
  EXPECT_EQ(target.name(), "other");
  // Cleared so the inserts below test only id numbering. Counters carry over, so t gets t_5 though
  // it holds three rows, and the empty table's counter 0 gives empty_1.
  target.set_memory_limit(std::nullopt);
  EXPECT_EQ(target.insert("t", json{{"i", 5}}).value(), "t_5");
  EXPECT_EQ(target.insert("empty", json{{"i", 5}}).value(), "empty_1");
}

TEST(RamSnapshot, LoadingRaisesCountersPastLoadedIds) {
  // Counter 2 for a table holding t_7 (this system never writes one; another may).
  const std::string file = le64(1) + text("t") + le64(2) + text("t_7") + text("{}") + text("t_1") + text("{}") +
                           le64(1) + text("t") + le64(2);
  RamStore store("s", kNoPracticalLimit);
  store.load_snapshot(RamSnapshot::decode(file).value());
  // Loading raised the counter from 2 past t_7, so the next id is t_8. Rows keep file order, not
  // numeric order.
  EXPECT_EQ(store.insert("t", json::object()).value(), "t_8");
  EXPECT_EQ(keys_in_order(store, "t"), (std::vector<std::string>{"t_7", "t_1", "t_8"}));
}

TEST(RamSnapshot, LaterDuplicatesWin) {
  const std::string file = le64(2) + text("t") + le64(1) + text("k") + text("1") +  //
                           text("t") + le64(3) + text("a") + text("1") + text("b") + text("2") + text("a") + text("3") +
                           le64(2) + text("t") + le64(5) + text("t") + le64(9);
  RamStore store("s", kNoPracticalLimit);
  store.load_snapshot(RamSnapshot::decode(file).value());
  // The file has two table entries named t and two counters for t. The second table replaces the
  // first entirely, so k is gone. Within it the repeated key a keeps its first place but takes the
  // last value 3, and the counter ends at the last value 9.
  EXPECT_EQ(keys_in_order(store, "t"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*store.table("t")->get("a"), "3");
  EXPECT_EQ(store.auto_ids().at("t"), 9u);
}

TEST(RamSnapshot, DecodeFailures) {
  const std::string whole = le64(1) + text("t") + le64(1) + text("t_1") + text("{}") + le64(1) + text("t") + le64(1);
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Offsets in whole: table count 0-8, name 8-17, row count 17-25, key length 25-33, key 33-36,
  // value length 36-44, value 44-46. Cutting at 30 ends inside a fixed field, while cutting at 45
  // ends inside a length-prefixed value, which reports only "io error: ". Zeros decode as no
  // tables and no counters in 16 bytes, leaving 4096 - 16 = 4080.
  const Case cases[] = {
      {"", "io error: unexpected end of file"},
      {whole.substr(0, 30), "io error: unexpected end of file"},   // inside the row's key length
      {whole.substr(0, 45), "io error: "},  // the value runs past the end
      {whole.substr(0, whole.size() - 1), "io error: unexpected end of file"},
      // Counts no input could hold fail at the first entry the input lacks.
      {le64(std::numeric_limits<uint64_t>::max()), "io error: unexpected end of file"},
      {le64(1) + text("t") + le64(1ULL << 60), "io error: unexpected end of file"},
      {le64(1) + le64(1000), "io error: "},          // the table name's length runs past the end
      {le64(1) + le64(5) + "abc", "io error: "},
      {le64(2) + text("t") + le64(0) + le64(9), "io error: "},  // the second table's name
      {le64(1) + text("\xff") + le64(0) + le64(0), "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      // A snapshot is the whole file: a file of zeros is no empty snapshot.
      {whole + "trailing", "unexpected 8 bytes after the id counters"},
      {std::string(4096, '\0'), "unexpected 4080 bytes after the id counters"},
  };
  // Every case must fail with exactly the listed message, and the uncut input must still decode.
  for (const auto& c : cases) {
    auto decoded = RamSnapshot::decode(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.error;
    EXPECT_EQ(decoded.error(), c.error);
  }
  EXPECT_TRUE(RamSnapshot::decode(whole).has_value());
}

// Rows from a file are read like any stored JSON, however they were written there.
TEST(RamSnapshot, LoadedRowsReadAsCompactSortedJson) {
  // Values are not checked on load: "{oops" loads and fails only when read, with a Json error.
  RamStore store("s", kNoPracticalLimit);
  store.load_snapshot(RamSnapshot::decode(le64(1) + text("t") + le64(3) + text("k") + text("{oops") +  //
                                          text("spaced") + text(R"( { "b" : 1, "a" : [ 2.50 ] } )") +       //
                                          text("empty") + text("") + le64(0))
                          .value());
  auto broken = store.get("t", "k");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), DbErrorKind::Json);
  EXPECT_EQ(store.get_text("t", "k").error().kind(), DbErrorKind::Json);

  // Spacing and member order in the file don't show: reading renders compact JSON with sorted keys
  // and 2.50 as 2.5.
  EXPECT_EQ(store.get_text("t", "spaced").value(), R"({"a":[2.5],"b":1})");
  EXPECT_EQ(store.get("t", "spaced").value(), json::parse(R"({"a":[2.5],"b":1})"));
  // An empty stored value reads as an absent record, not an error.
  EXPECT_FALSE(store.get_text("t", "empty").value().has_value());
  EXPECT_FALSE(store.get("t", "empty").value().has_value());
}

// Each test gets a fresh temporary directory and store. database_path is passed to every save as
// the handle's own database, which the save must refuse to overwrite.
class RamSnapshotFile : public ::testing::Test {
 protected:
  // The disk database a RAM handle keeps beside its store; none exists in most tests.
  std::string database_path() const { return dir_.file("handle.nvx"); }
  TempDir dir_;
  RamStore store_{"s", kNoPracticalLimit};
};

TEST_F(RamSnapshotFile, SaveWritesOwnerOnlyFileAndLoadRestores) {
  ASSERT_TRUE(store_.insert("t", json{{"a", 1}}).has_value());
  const std::string path = dir_.file("snap.bin");
  // An existing file at the target must be replaced, not appended to or refused.
  testing::write_file(path, "previous contents");
  ASSERT_TRUE(save_snapshot_file(store_, path, database_path()).has_value());
  EXPECT_EQ(testing::read_file(path), encode_ram_snapshot(store_));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.file("")), {}), 1);

  RamStore other("o", kNoPracticalLimit);
  ASSERT_TRUE(load_snapshot_file(other, path).has_value());
  EXPECT_EQ(other.get("t", "t_1").value().value()["a"], 1);
}

TEST_F(RamSnapshotFile, FailuresLeaveStoreAndFileAsTheyWere) {
  ASSERT_TRUE(store_.insert("t", json{{"a", 1}}).has_value());
  const std::string three_bytes = dir_.file("short.bin");
  testing::write_file(three_bytes, "abc");

  // Each failed load below must leave the single row and the counter 1 untouched.
  auto missing = load_snapshot_file(store_, dir_.file("missing.bin"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DbErrorKind::Io);
  auto cut = load_snapshot_file(store_, three_bytes);
  ASSERT_FALSE(cut.has_value());
  // Decode errors are wrapped as corruption, with the decoder's own message appended.
  EXPECT_EQ(cut.error().to_string(), "Database corrupted: Snapshot deserialize error: io error: unexpected end of file");
  EXPECT_EQ(store_.table("t")->row_count(), 1u);
  const std::string zeros = dir_.file("zeros.bin");
  testing::write_file(zeros, std::string(4096, '\0'));
  auto not_a_snapshot = load_snapshot_file(store_, zeros);
  ASSERT_FALSE(not_a_snapshot.has_value());
  EXPECT_EQ(not_a_snapshot.error().to_string(),
            "Database corrupted: Snapshot deserialize error: unexpected 4080 bytes after the id counters");
  EXPECT_EQ(store_.table("t")->row_count(), 1u);
  EXPECT_EQ(store_.auto_ids().at("t"), 1u);

  auto unwritable = save_snapshot_file(store_, dir_.file("no/such/dir/snap.bin"), database_path());
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().kind(), DbErrorKind::Io);
}

// A writer killed in the middle of a snapshot leaves the previous file whole: the file
// under the name is always one complete snapshot, never a torn mix.
TEST_F(RamSnapshotFile, KilledWriterLeavesPreviousFileIntact) {
  const std::string path = dir_.file("snap.bin");
  ASSERT_TRUE(store_.insert("t", json{{"generation", "first"}}).has_value());
  ASSERT_TRUE(save_snapshot_file(store_, path, database_path()).has_value());
  const std::string previous = testing::read_file(path);

  RamStore big("big", kNoPracticalLimit);
  // Twenty thousand rows with 200-byte payloads make a snapshot of several megabytes, so each save
  // runs long enough for the parent to catch its temporary file.
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(big.insert("t", json{{"payload", std::string(200, 'p')}}).has_value());
  const std::string next = encode_ram_snapshot(big);

  // The child writes one byte once it is running, and the parent's blocking read waits for that
  // byte before watching the directory.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    (void)::write(ready[1], "x", 1);
    // Saves over and over until killed, so the child never returns into the test body.
    for (;;) (void)save_snapshot_file(big, path, database_path());
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // Kill the child while a temporary snapshot is being written beside the file.
  bool saw_temporary = false;
  // Polls until a file with the snap.bin.tmp- prefix appears, which shows a save is mid-write.
  while (!saw_temporary) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.file(""))) {
      if (entry.path().filename().string().starts_with("snap.bin.tmp-")) saw_temporary = true;
    }
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  const std::string after = testing::read_file(path);
  // The kill may land before or after a save completes, so either whole snapshot is acceptable;
  // any other content is a torn file.
  EXPECT_TRUE(after == previous || after == next) << "torn snapshot of " << after.size() << " bytes";
  RamStore reloaded("r", kNoPracticalLimit);
  EXPECT_TRUE(load_snapshot_file(reloaded, path).has_value());
}

// A snapshot must never replace a database: not the handle's own file (by any path) nor
// its log, and no other database's file either. The target is left as it was.
TEST_F(RamSnapshotFile, SaveRefusesDatabaseFilesAsTarget) {
  ASSERT_TRUE(store_.insert("t", json{{"a", 1}}).has_value());
  // The handle's own database holds a synced row, so its file has real content to compare before
  // and after.
  auto own = Database::create(database_path());
  ASSERT_TRUE(own.has_value()) << own.error().to_string();
  ASSERT_TRUE((*own)->insert("t", json{{"kept", true}}).has_value());
  ASSERT_TRUE((*own)->sync().has_value());
  auto other = Database::create(dir_.file("other.nvx"));
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  // Closed before the saves; its file on disk must still be refused.
  other->reset();
  const struct {
    std::string target;
    std::string reason;
  } cases[] = {
      {database_path(), "the destination is the database file itself"},
      {dir_.file("./handle.nvx"), "the destination is the database file itself"},
      {database_path() + ".wal", "the destination is the database's log"},
      {database_path() + ".dwb", "the destination is the database's double-write file"},
      {dir_.file("other.nvx"), "the destination is a database file"},
  };
  for (const auto& c : cases) {
    // Contents read before the refused save must match afterwards byte for byte.
    const std::string before = testing::read_file(c.target);
    auto saved = save_snapshot_file(store_, c.target, database_path());
    ASSERT_FALSE(saved.has_value()) << c.target;
    EXPECT_EQ(saved.error().to_string(), "I/O error: snapshot refused: " + c.reason) << c.target;
    EXPECT_EQ(testing::read_file(c.target), before) << c.target;
  }
  // Closing and reopening shows the database still opens after the refused saves.
  own->reset();
  EXPECT_TRUE(Database::open(database_path()).has_value());
}

// Loading reads only regular files: a FIFO without a writer or an endless device is
// refused at once instead of blocking or reading forever.
TEST_F(RamSnapshotFile, LoadRefusesFilesThatAreNotRegular) {
  const std::string fifo = dir_.file("snap.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The sources are a FIFO with no writer, an endless device and the temporary directory itself.
  for (const std::string& source : {fifo, std::string("/dev/zero"), dir_.file("")}) {
    // Runs the load under finishes_within so that a blocking open or an endless read fails the
    // test instead of hanging it.
    auto outcome = norvane::testing::finishes_within(10, [&] {
      RamStore store("s", kNoPracticalLimit);
      auto loaded = load_snapshot_file(store, source);
      return loaded ? std::string("loaded") : loaded.error().to_string();
    });
    ASSERT_TRUE(outcome.has_value()) << source;
    EXPECT_THAT(*outcome, ::testing::StartsWith("I/O error: not a regular file: ")) << source;
  }
}

}  // namespace
}  // namespace norvane::storage
