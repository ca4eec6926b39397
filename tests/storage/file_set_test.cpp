// A database's file set: page 0 read without opening the database (what SHOW DATABASES
// shows), the whole set removed only when no handle holds it and then durably, a path
// told to be a database file by one rule for both magics, and a look at a page file that
// an open waits out.
#include "storage/database/file_set.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "storage/database/database.h"
#include "storage/database_test_support.h"
#include "support/file_call_faults.h"
#include "support/thread_sleeps.h"

namespace norvane::storage {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string page_starting_with(const std::string& start, size_t length = io::kPageSize) {
  std::string bytes = start;
  bytes.resize(length, '\0');
  return bytes;
}

TEST(DatabaseFileSet, PageZeroIsReadWithoutOpeningTheDatabase) {
  TempDir dir;
  const std::string path = dir.file("made.nvx");
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db.has_value());
  }
  const std::string on_disk = read_file(path);
  auto expected = DatabaseHeader::decode({reinterpret_cast<const uint8_t*>(on_disk.data()), io::kPageSize});
  ASSERT_TRUE(expected.has_value());
  auto read = read_page_zero(path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->created_at, expected->created_at);
  EXPECT_EQ(read->magic, kDatabaseMagic);

  struct Case {
    const char* name;
    std::string bytes;  // nothing written when empty
    DbErrorKind kind;
  };
  const Case cases[] = {
      {"missing.nvx", "", DbErrorKind::Io},
      {"short.nvx", on_disk.substr(0, io::kPageSize - 1), DbErrorKind::InvalidHeader},
      {"foreign.nvx", page_starting_with("PK\x03\x04"), DbErrorKind::InvalidHeader},
  };
  for (const auto& c : cases) {
    if (!c.bytes.empty()) write_file(dir.file(c.name), c.bytes);
    auto got = read_page_zero(dir.file(c.name));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
  }
  EXPECT_EQ(read_page_zero(dir.file("missing.nvx")).error().io_errno(), ENOENT);
}

TEST(DatabaseFileSet, OneRuleForBothMagics) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    bool database;
  };
  const Case cases[] = {
      {"written", page_starting_with("AVRN"), true},
      {"second", page_starting_with("NRVD"), true},
      {"second-short", "NRVD", true},  // the rule reads the magic only
      {"three-bytes", "AVR", false},
      {"foreign", page_starting_with("PK\x03\x04"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    write_file(path, c.bytes);
    EXPECT_EQ(is_database_file(path), c.database) << c.name;
    auto start = read_file_start(path, 4);
    ASSERT_TRUE(start.has_value()) << c.name;
    const auto magic = file_magic(*start);
    EXPECT_EQ(magic.has_value() && is_database_magic(*magic), c.database) << c.name;
  }
  EXPECT_FALSE(is_database_file(dir.file("missing")));
  EXPECT_FALSE(is_database_file(dir.path().string()));  // a folder
  auto missing = read_file_start(dir.file("missing"), 4);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().step, FileStartFailure::Step::Open);
  EXPECT_EQ(missing.error().os_errno, ENOENT);
  auto folder = read_file_start(dir.path().string(), 4);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().step, FileStartFailure::Step::Read);
  EXPECT_EQ(folder.error().os_errno, EISDIR);
}

TEST(DatabaseFileSet, RemovalTakesTheWholeSetDurablyAndOnlyWhenNobodyHoldsIt) {
  TempDir dir;
  const std::string path = dir.file("gone.nvx");
  const DatabaseFileSet files = DatabaseFileSet::of(path);
  EXPECT_EQ(files.log, path + ".wal");
  EXPECT_EQ(files.copy, path + ".dwb");
  EXPECT_EQ(files.creating, path + ".creating");
  auto db = Database::create(path);
  ASSERT_TRUE(db.has_value());
  auto held = remove_database(files);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(*held, DatabaseRemoval::Held);
  for (const auto* name : {&files.page_file, &files.log, &files.copy}) EXPECT_TRUE(std::filesystem::exists(*name));
  db->reset();

  norvane::testing::FileCallFaults calls;
  auto removed = remove_database(files);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, DatabaseRemoval::Removed);
  for (const auto* name : {&files.page_file, &files.log, &files.copy}) EXPECT_FALSE(std::filesystem::exists(*name));
  std::vector<std::pair<io::FileCall, std::string>> seen;
  for (const auto& call : calls.calls()) seen.emplace_back(call.kind, call.file);
  const std::string folder = dir.path().filename().string();
  const std::vector<std::pair<io::FileCall, std::string>> expected = {{io::FileCall::Remove, "gone.nvx"},
                                                                      {io::FileCall::Remove, "gone.nvx.wal"},
                                                                      {io::FileCall::Remove, "gone.nvx.dwb"},
                                                                      {io::FileCall::FolderSync, folder}};
  EXPECT_EQ(seen, expected);

  // Companions that are not there are no failure; a page file that is not there is.
  write_file(path, page_starting_with("AVRN"));
  auto alone = remove_database(files);
  ASSERT_TRUE(alone.has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  auto nothing = remove_database(files);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().io_errno(), ENOENT);

  // A failed removal is reported, and the folder is not synced as if it had been done.
  write_file(path, page_starting_with("AVRN"));
  calls.refuse_all(io::FileCall::Remove, "gone.nvx", EACCES);
  auto refused = remove_database(files);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().io_errno(), EACCES);
  EXPECT_TRUE(std::filesystem::exists(path));
}

// A look at a page file (a backup checking the file it may replace) holds the file's lock
// shared: an open meanwhile waits for it instead of failing, and once the look ends opens
// the file the name then leads to (here another database, moved there meanwhile), never
// the one no name leads to any more. A handle's lock still refuses a second open at once.
TEST(DatabaseFileSet, AnOpenWaitsOutALookAndOpensWhatTheNameThenLeadsTo) {
  TempDir dir;
  const std::string path = dir.file("looked.nvx");
  const std::string next = dir.file("next.nvx");
  ASSERT_TRUE(Database::create(path).has_value());
  {
    auto db = Database::create(next);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)->insert("t", nlohmann::json{{"n", 1}}).has_value());
  }
  auto look = look_at_page_file(path);
  ASSERT_TRUE(look.has_value() && look->valid());
  EXPECT_TRUE(look_at_page_file(path).value().valid()) << "two looks exclude each other";

  std::atomic<bool> done{false};
  std::atomic<pid_t> opener_id{0};
  DbResult<std::unique_ptr<Database>> opened = std::unexpected(DbError::io("not run"));
  std::thread opener([&] {
    opener_id = ::gettid();
    opened = Database::open(path);
    done = true;
  });
  // The open is waiting once its thread has slept between looks at the lock twice, however
  // long a busy machine takes to run it that far.
  while (opener_id.load() == 0) std::this_thread::yield();
  const auto slept = [&] { return norvane::testing::times_slept(opener_id.load()).value_or(0); };
  const uint64_t slept_before = slept();
  const auto hang = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && slept() < slept_before + 2 && std::chrono::steady_clock::now() < hang) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (done) {
    ADD_FAILURE() << "the open did not wait for the look";
  } else {
    EXPECT_GE(slept(), slept_before + 2) << "the open neither returned nor slept between looks in 30 s";
  }
  std::filesystem::rename(next, path);
  look->reset();
  opener.join();
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ((*opened)->count("t").value_or(0), 1u);

  EXPECT_FALSE(look_at_page_file(path).value().valid()) << "a look passed a handle's lock";
  // An open that waited for it as for a look would sleep between looks, hundreds of times
  // before its patience ran out.
  const uint64_t before_refusal = norvane::testing::times_slept();
  auto second = Database::open(path);
  const uint64_t slept_in_refusal = norvane::testing::times_slept() - before_refusal;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().io_cause(), IoCause::Locked);
  EXPECT_LE(slept_in_refusal, 1u) << "waited for a handle's lock";
}

}  // namespace
}  // namespace norvane::storage
