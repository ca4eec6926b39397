// Creating, opening and closing databases, and the password rules.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "database_test_support.h"
#include "support/deadline.h"
#include "storage/database/database.h"
#include "storage/database/password_key.h"
#include "storage/database/record_key.h"
#include "util/binary_codec.h"
#include "util/events.h"

namespace norvane::storage {
namespace {

using testing::TempDir;

// Unwraps a successful create or open. On failure it records a test failure with the error text
// and returns null, so callers still check the pointer before using it. When a caller drops the
// result (as the password tests do), the database is closed at the end of that same statement.
std::unique_ptr<Database> must(DbResult<std::unique_ptr<Database>> db) {
  EXPECT_TRUE(db) << (db ? "" : db.error().to_string());
  return db ? std::move(*db) : nullptr;
}

// Requires an error of exactly this kind and message. The tiny-file case passes an empty message,
// so there the message text must be empty too. ASSERT_FALSE returns only from this helper, so the
// calling test goes on after a failure here.
void expect_error(const DbResult<std::unique_ptr<Database>>& db, DbErrorKind kind, const std::string& message) {
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), kind) << db.error().to_string();
  EXPECT_EQ(db.error().message(), message);
}

TEST(DatabaseCreateTest, NewFileHoldsOnlyTheHeader) {
  TempDir dir;
  const std::string path = dir.file("new.nvx");
  {
    auto db = must(Database::create(path));
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->list_tables().empty());
    auto row = db->get_raw(kMetadataTable, "tables");
    ASSERT_TRUE(row);
    EXPECT_FALSE(*row) << "create writes no catalogue row";
    const std::string bytes = testing::read_file(path);
    // The size is fixed at create. The checks below cover bytes 0 to 135, and every byte from 136
    // on must be zero, so the header page is the only content.
    ASSERT_EQ(bytes.size(), 409'600u);
    EXPECT_EQ(bytes.substr(0, 4), "AVRN");
    EXPECT_EQ(bytes.substr(0, 58), db->header().encode());
    EXPECT_EQ(bytes.substr(58, 128 - 58), std::string(128 - 58, '\0'));
    EXPECT_NE(db->header().flush_token, 0u) << "a token drawn at create";
    // The flush token sits in the eight bytes 128 to 135 and is read little-endian, just after the
    // zero gap that follows the 58-byte header.
    EXPECT_EQ(util::load_le<uint64_t>(bytes.data() + 128), db->header().flush_token);
    EXPECT_EQ(bytes.find_first_not_of('\0', 136), std::string::npos) << "the rest of the file is zero";
    EXPECT_EQ(db->header().page_count, 1u);
    EXPECT_EQ(db->header().root_page, 0u);
    EXPECT_TRUE(db->header().auto_create_tables);
    EXPECT_EQ(db->header().created_at, db->header().modified_at);
    EXPECT_TRUE(std::filesystem::exists(path + ".wal"));
  }
  // The mode is checked after the block has closed the database, so it is the file's mode as
  // create and close left it.
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DatabaseCreateTest, NeverHarmsAnExistingFile) {
  TempDir dir;
  const std::string path = dir.file("existing.nvx");
  testing::write_file(path, "precious bytes");
  auto db = Database::create(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), DbErrorKind::Io);
  EXPECT_EQ(testing::read_file(path), "precious bytes");
}

TEST(DatabaseCreateTest, RefusedPasswordOrPathLeavesNoFile) {
  TempDir dir;
  const std::string path = dir.file("short.nvx");
  expect_error(Database::create_with_password(path, "7 bytes"), DbErrorKind::Security,
               "Password must be at least 8 characters long");
  expect_error(Database::create_with_password(path, std::string("abcdefg\xff", 8)), DbErrorKind::Security,
               "Password must be valid UTF-8");
  // Neither refused password may leave a database file behind, because the refusal comes before
  // anything is made.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(Database::create(dir.file("missing-dir/x.nvx")));
}

TEST(DatabaseCreateTest, PasswordLengthCountsBytes) {
  // Four two-byte UTF-8 characters are eight bytes and pass, while seven ASCII bytes fail. The
  // minimum counts bytes, not characters.
  EXPECT_TRUE(validate_password("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"));  // 4 characters, 8 bytes
  EXPECT_FALSE(validate_password("1234567"));
  EXPECT_TRUE(validate_password("12345678"));
}

TEST(DatabaseCreateTest, StaleLogBesideANewFileIsEmptied) {
  // A log left behind by an earlier database: its records must not be replayed into the
  // new one, and its bytes must not stand before the new one's records (a damaged frame
  // first would end every later replay before them).
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> leave_log;
  };
  const Case cases[] = {
      {"unsynced writes of a removed database",
       [](const std::string& path) {
         // The child crashes after an unsynced put, so its record is left in the log. A nonzero
         // return marks a setup step that failed before crash_now, and the test expects rc to be
         // zero.
         const int rc = testing::run_as_crashing_process([&] {
           auto db = Database::create(path);
           if (!db || !(*db)->put("users", "users_1", R"({"name":"old"})")) return 1;
           testing::crash_now();
         });
         ASSERT_EQ(rc, 0);
       }},
      {"a log holding only a damaged record",
       [](const std::string& path) {
         std::string payload = WalEntry::make(1, WalOp::Insert, 0, "users", "users_1", "{}", std::nullopt).encode();
         payload.back() ^= 0x5a;  // its checksum
         const uint32_t length = static_cast<uint32_t>(payload.size());
         // The frame is a four-byte length, copied in the machine's own byte order, followed by
         // the payload whose last byte was damaged.
         testing::write_file(path + ".wal", std::string(reinterpret_cast<const char*>(&length), 4) + payload);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("reused.nvx");
    c.leave_log(path);
    // Only the log of the earlier database remains. The next line proves it still holds bytes, so
    // the emptying checked in the child is real.
    std::filesystem::remove(path);
    ASSERT_GT(testing::file_size(path + ".wal"), 0u);
    const int rc = testing::run_as_crashing_process([&] {
      auto db = Database::create(path);
      // Create must leave the log empty before any write. The fresh put then goes only to the log,
      // and the crash keeps it out of the page file, so the reopen below can find it only by
      // replaying the new log.
      if (!db || testing::file_size(path + ".wal") != 0) return 1;
      if (!(*db)->put("fresh", "fresh_1", "{}")) return 2;
      testing::crash_now();
    });
    ASSERT_EQ(rc, 0);
    auto db = must(Database::open(path));
    ASSERT_TRUE(db);
    auto fresh = db->get_raw("fresh", "fresh_1");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, "{}") << "the new database's own write is replayed";
    auto old = db->get("users", "users_1");
    ASSERT_TRUE(old);
    EXPECT_FALSE(*old) << "the removed database's write is not";
  }
}

TEST(DatabaseCreateTest, WithoutALogOpensForReadingOnly) {
  TempDir dir;
  const std::string path = dir.file("nolog.nvx");
  {
    auto db = must(Database::create(path));
    ASSERT_TRUE(db->put("t", "t_1", "1"));
  }
  // The log is gone and cannot be made again: its name leads into a missing directory.
  // (A log that is there but cannot be read fails the open instead.)
  std::filesystem::remove(path + ".wal");
  // A symlink into a missing directory makes the log path impossible to create, so the open falls
  // back to reading only.
  std::filesystem::create_symlink(dir.file("missing/log"), path + ".wal");
  auto db = must(Database::open(path));
  EXPECT_FALSE(db->has_wal());
  auto value = db->get_raw("t", "t_1");
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, "1");
  // Without a log no write could survive a crash: every write is refused, untouched.
  auto refused = db->put("t", "t_2", "2");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("reopen the database"), std::string::npos) << refused.error().message();
  EXPECT_FALSE(db->insert("t", nlohmann::json{{"a", 1}}));
  EXPECT_FALSE(db->create_table("u"));
  // A sync still succeeds because there is nothing to write. The history is read from the log, so
  // without a log it is empty.
  EXPECT_TRUE(db->sync());
  EXPECT_TRUE(db->get_history("t", "t_1").empty());
  auto absent = db->get_raw("t", "t_2");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(DatabaseOpenTest, ReopenReadsEverythingFromTheTree) {
  TempDir dir;
  const std::string path = dir.file("reopen.nvx");
  {
    auto db = must(Database::create(path));
    ASSERT_TRUE(db->put("users", "users_1", R"({"a":1})"));
    // One put into a fresh file moves the root to page 100 and the page count to 101.
    EXPECT_EQ(db->header().root_page, 100u);
    EXPECT_EQ(db->header().page_count, 101u);
  }
  EXPECT_EQ(testing::file_size(path + ".wal"), 0u) << "close syncs and empties the log";
  EXPECT_EQ(testing::read_file(path).substr(20, 4), std::string(4, '\0')) << "a clean close clears the mark";
  auto db = must(Database::open(path));
  // The reopened tree starts at the root the close left in the header.
  EXPECT_EQ(db->tree().root_page(), 100u);
  auto value = db->get("users", "users_1");
  ASSERT_TRUE(value && *value);
  EXPECT_EQ((**value)["a"], 1);
}

TEST(DatabaseOpenTest, RefusesFilesThatAreNotDatabases) {
  TempDir dir;
  const std::string tiny = dir.file("tiny.nvx");
  testing::write_file(tiny, std::string(100, '\0'));
  const std::string zero = dir.file("zero.nvx");
  testing::write_file(zero, std::string(8192 + 100, '\0'));
  const auto before = testing::folder_files(dir.path());
  // A 100-byte file fails as InvalidHeader with an empty message. The all-zero file is refused
  // too, but its error kind is not checked.
  expect_error(Database::open(tiny), DbErrorKind::InvalidHeader, "");
  EXPECT_FALSE(Database::open(zero));
  EXPECT_EQ(testing::folder_files(dir.path()), before) << "a refused open makes, cuts or pads no file";
  auto missing = Database::open(dir.file("missing.nvx"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DbErrorKind::Io);
}

// A log that is a FIFO or a device fails the open at once: a FIFO must not make the open
// wait for a writer, and a device is no log.
TEST(DatabaseOpenTest, LogThatIsAFifoOrADeviceFailsTheOpen) {
  TempDir dir;
  const std::string fifo_db = dir.file("fifo.nvx");
  const std::string device_db = dir.file("device.nvx");
  for (const std::string& path : {fifo_db, device_db}) {
    auto created = Database::create(path);
    ASSERT_TRUE(created.has_value()) << created.error().to_string();
    // Closes the new database before its log is removed, so the close cannot write a fresh log
    // back.
    created->reset();
    std::filesystem::remove(path + ".wal");
  }
  ASSERT_EQ(::mkfifo((fifo_db + ".wal").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", device_db + ".wal");
  const auto before = testing::folder_files(dir.path());
  for (const std::string& path : {fifo_db, device_db}) {
    // A hung open on the FIFO would make finishes_within return no value, which the assertion
    // below reports. The open must return the error instead.
    auto outcome = norvane::testing::finishes_within(10, [&] {
      auto db = Database::open(path);
      return db ? std::string("opened") : db.error().to_string();
    });
    ASSERT_TRUE(outcome.has_value()) << path;
    EXPECT_EQ(*outcome, "I/O error: WAL is not a regular file: " + path + ".wal");
  }
  // A refused open must not create, replace or remove anything beside the database, the FIFO and
  // the symlink included.
  EXPECT_EQ(testing::folder_files(dir.path()), before);
}

// A header whose root cannot be the tree's root fails the open as Corrupted instead of
// opening as an empty database.
TEST(DatabaseOpenTest, HeaderRootOutsideTheTreeIsCorrupted) {
  TempDir dir;
  const std::string good = dir.file("good.nvx");
  {
    auto db = must(Database::create(good));
    ASSERT_TRUE(db);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->insert("t", nlohmann::json{{"n", i}}));
  }
  const std::string bytes = testing::read_file(good);
  uint64_t tree_pages = 0;
  // The eight bytes at offset 12 are read in host byte order as the tree's page count. More than
  // one page is required so that a zero root can stand for a root that lies outside the tree.
  std::memcpy(&tree_pages, bytes.data() + 12, 8);
  ASSERT_GT(tree_pages, 1u);
  const struct {
    const char* name;
    uint32_t root;
  } cases[] = {
      {"beyond the file", 1000000},
      {"outside the tree", static_cast<uint32_t>(tree_pages)},
      {"zero with tree pages", 0},
  };
  for (const auto& c : cases) {
    std::string damaged = bytes;
    // Overwrites the root page number, which is stored in the four bytes at offset 24.
    std::memcpy(damaged.data() + 24, &c.root, 4);
    const std::string path = dir.file(std::string(c.name) + ".nvx");
    testing::write_file(path, damaged + std::string(100, '\0'));  // a partial last page too
    const auto before = testing::folder_files(dir.path());
    auto db = Database::open(path);
    ASSERT_FALSE(db.has_value()) << c.name;
    EXPECT_EQ(db.error().kind(), DbErrorKind::Corrupted) << c.name << ": " << db.error().to_string();
    EXPECT_EQ(testing::folder_files(dir.path()), before) << c.name << ": no log or copy made, nothing padded";
  }
  // The undamaged file still opens, so each refusal above comes from the changed root alone.
  EXPECT_TRUE(Database::open(good).has_value());
}

TEST(DatabaseOpenTest, UnprotectedFilePasswordRules) {
  TempDir dir;
  const std::string path = dir.file("plain.nvx");
  must(Database::create(path));
  expect_error(Database::open_with_password(path, "some password"), DbErrorKind::Security,
               "Password provided but database is not password-protected");
  // Giving no password is accepted for an unprotected file. Only a password that is actually
  // supplied is refused.
  EXPECT_TRUE(Database::open_with_password(path, std::nullopt));
  // Protection 1 is never written and opens like an unprotected file.
  std::string bytes = testing::read_file(path);
  bytes[52] = 1;
  testing::write_file(path, bytes);
  auto db = must(Database::open(path));
  EXPECT_EQ(db->header().protection, Protection::Legacy);
}

// Each derivation costs 64 MiB and about 0.3 s: this test keeps to four.
TEST(DatabasePasswordTest, WrongPasswordIsRefusedAfterWritesAndReopen) {
  TempDir dir;
  const std::string path = dir.file("secret.nvx");
  const std::string password = "correct horse";
  {
    auto db = must(Database::create_with_password(path, password));
    ASSERT_TRUE(db);
    // A password-protected header encodes to 106 bytes, 48 more than the 58 bytes of an
    // unprotected one.
    EXPECT_EQ(db->header().encode().size(), 106u);
    for (int i = 1; i <= 1000; ++i) {
      ASSERT_TRUE(db->put("notes", "notes_" + std::to_string(i), "{\"n\":" + std::to_string(i) + "}"));
      // Applies the sync policy after every put, so the 1000 writes go through whatever syncs that
      // policy makes before the close.
      ASSERT_TRUE(db->apply_sync_policy());
    }
  }
  expect_error(Database::open(path), DbErrorKind::Security, "Database is password-protected but no password provided");
  expect_error(Database::open_with_password(path, std::nullopt), DbErrorKind::Security,
               "Database is password-protected but no password provided");
  expect_error(Database::open_with_password(path, "short"), DbErrorKind::Security,
               "Password must be at least 8 characters long");
  const auto before = testing::folder_files(dir.path());
  auto wrong = Database::open_with_password(path, "wrong horse");
  expect_error(wrong, DbErrorKind::Authentication, "Incorrect password");
  EXPECT_EQ(wrong.error().to_string(), "Authentication error: Incorrect password");
  // The wrong-password open must leave every file byte for byte as it was, the log included.
  EXPECT_EQ(testing::folder_files(dir.path()), before) << "a refused open writes nothing";

  // The receiver counts only while it is in scope. The wrong-password open above came before it,
  // so only the correct open can add a warning, and exactly one is expected.
  int warnings = 0;
  util::ScopedEventReceiver receiver([&](const util::Event& e) {
    if (e.level == util::EventLevel::Warn && e.message.starts_with("Password validation took")) ++warnings;
  });
  auto db = must(Database::open_with_password(path, password));
  ASSERT_TRUE(db);
  EXPECT_EQ(warnings, 1) << "the derivation takes longer than 100 ms";
  auto value = db->get("notes", "notes_1000");
  ASSERT_TRUE(value && *value);
  EXPECT_EQ((**value)["n"], 1000);
}

TEST(DatabasePasswordTest, ProtectedFileWithoutCheckTagOpensWithAWarning) {
  TempDir dir;
  const std::string path = dir.file("old-protected.nvx");
  must(Database::create(path));
  // A protected header as written before the check tag existed: salt, no tag.
  DatabaseHeader header = *DatabaseHeader::decode(
      std::span(reinterpret_cast<const uint8_t*>(testing::read_file(path).data()), 4096));
  header.protection = Protection::Password;
  header.salt = PasswordSalt{};
  header.salt->fill(7);
  std::string bytes = testing::read_file(path);
  // Replaces the whole first page with the re-encoded header and leaves the rest of the file as it
  // was.
  bytes.replace(0, 4096, header.encode_page());
  testing::write_file(path, bytes);

  bool warned = false;
  util::ScopedEventReceiver receiver([&](const util::Event& e) {
    if (e.message.find("no password check") != std::string_view::npos) warned = true;
  });
  // With no tag to compare against, any well-formed password opens the file, and the open must
  // warn that it made no password check.
  EXPECT_TRUE(Database::open_with_password(path, "any password at all"));
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace norvane::storage
