/*
 * Drives the shell's statement handlers end to end against a real database file in a temporary
 * directory, checking the exact text each statement answers or the error it returns. The fixture
 * creates "app.nvx", lends it to a Shell under the name "app", and runs statements through
 * run_statement; ok and fail add an expectation of success or failure and return the answer with
 * colour codes removed, or the error text. Many tests then look past the shell, into the Database
 * or the filesystem, to confirm that a refused statement left records, files and the lent database
 * as they were. gtest builds a new fixture for each test, so SetUp gives every test its own
 * database.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/shell.h"
#include "storage/database/database.h"
#include "storage/database_test_support.h"
#include "util/events.h"
#include "util/unique_fd.h"

namespace norvane::cli {
namespace {

using storage::testing::TempDir;

// Colour sequences removed, so answers read as plain text.
std::string plain(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape starts a skip to the next 'm', and the loop's ++i then steps past it, so
    // "\x1b[32mOK\x1b[0m" becomes "OK"; an escape with no 'm' after it drops the rest of the text.
    if (text[i] == '\x1b') {
      i = text.find('m', i);
      if (i == std::string::npos) break;
      continue;
    }
    out += text[i];
  }
  return out;
}

// A Shell borrowing the database "app" in a temporary databases directory, as the C
// interface sets it up for one call.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The parent of the database file is the databases directory, the folder the Shell looks up
    // names like "other" in.
    dir_path_ = std::filesystem::path(dir_.file("app.nvx")).parent_path().string();
    auto db = storage::Database::create(dir_.file("app.nvx"));
    // ASSERT in SetUp ends the test on failure, so no test body ever runs with db_ unset.
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    shell_ = std::make_unique<Shell>(dir_path_);
    // The shell uses db_ without owning it: later tests compare shell_->database.get() with
    // db_.get() and use db_ after the shell lets go of it.
    shell_->lend_database(*db_, "app");
  }

  storage::DbResult<std::string> run(std::string_view text) { return run_statement(*shell_, text); }
  std::string ok(std::string_view text) {
    auto result = run(text);
    // On failure the message names the statement and the error text, so a failing case in a loop
    // can be told apart.
    EXPECT_TRUE(result.has_value()) << text << ": " << (result ? "" : result.error().to_string());
    // A failed run returns an empty string, so the caller's comparison fails as well instead of
    // reading an unset value.
    return result ? plain(*result) : std::string();
  }
  std::string fail(std::string_view text) {
    auto result = run(text);
    EXPECT_FALSE(result.has_value()) << text << " answered " << (result ? *result : "");
    // The error's to_string carries its kind as a prefix, such as "Database corrupted: " or
    // "Validation error: ", which the expected texts below include.
    return result ? std::string() : result.error().to_string();
  }
  // Gives people_1 to people_3 in this order; Cy's age is a string and Cy's city is lowercase,
  // which the filter, ordering and aggregate cases depend on.
  void insert_people() {
    ok("INSERT INTO people {name: 'Ann', age: 30, city: 'Oslo'}");
    ok("INSERT INTO people {name: 'bob', age: 25, city: 'Rome'}");
    ok("INSERT INTO people {name: 'Cy', age: 'unknown', city: 'oslo'}");
  }
  // 999 marks a failed count, a value no test expects.
  uint64_t count(const std::string& table) { return db_->count(table).value_or(999); }

  // Members are destroyed in reverse order, so the shell goes before the database it borrows and
  // both go before the temporary directory.
  TempDir dir_;
  std::string dir_path_;
  std::unique_ptr<storage::Database> db_;
  std::unique_ptr<Shell> shell_;
};

// A Shell with no lent database refuses every statement that needs one, with two different texts:
// some add the "Use 'USE <database>;'" hint and some do not.
TEST_F(HandlersTest, WithoutDatabaseEveryRecordStatementIsRefused) {
  Shell empty(dir_path_);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"INSERT INTO t {a: 1}", "Database corrupted: No database selected."},
      {"SELECT * FROM t", "Database corrupted: No database selected."},
      {"UPDATE t SET {a: 1}", "Database corrupted: No database selected."},
      {"DELETE FROM t", "Database corrupted: No database selected."},
      {".BACKUP 'x.bak'", "Database corrupted: No database selected."},
      {".RESTORE 'x.bak'", "Database corrupted: No database selected."},
      {"SEARCH 'x'", "Database corrupted: No database selected. Use 'USE <database>;'"},
      {"CREATE TABLE t", "Database corrupted: No database selected. Use 'USE <database>;'"},
      {"SHOW TABLES", "Database corrupted: No database selected. Use 'USE <database>;'"},
      {"DROP TABLE t", "Database corrupted: No database selected. Use 'USE <database>;'"},
      {"VERIFY", "Database corrupted: No database selected. Use 'USE <database>;'"},
  };
  for (const auto& [statement, expected] : cases) {
    auto result = run_statement(empty, statement);
    ASSERT_FALSE(result.has_value()) << statement;
    EXPECT_EQ(result.error().to_string(), expected) << statement;
  }
  // STATS still answers without a database, reporting None and the databases directory.
  auto stats = run_statement(empty, "STATS");
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(plain(*stats), "📊 Database Statistics\n══════════════════════\nCurrent DB: None\nDatabases Dir: " +
                               dir_path_ + "\nCommands Run: 0\n");
}

TEST_F(HandlersTest, InsertAnswersTheNewId) {
  auto result = run("INSERT INTO people {name: 'Ann'}");
  ASSERT_TRUE(result.has_value());
  // Compared raw, colour codes included: the answer is green, and a table's first id is its name
  // with "_1".
  EXPECT_EQ(*result, "\x1b[32m✅ Inserted with _id: 'people_1'\x1b[0m");
  EXPECT_EQ(count("people"), 1u);
}

TEST_F(HandlersTest, SelectShowsEveryFieldInKeyOrder) {
  insert_people();
  // Only "name" is selected, yet the row shows every field, _id first and the rest by key; the
  // number 25 prints as "25.0".
  EXPECT_EQ(ok("SELECT name FROM people WHERE age = 25"),
            "1 row(s) returned.\n"
            "┌──────────┬──────┬──────┬──────┐\n"
            "│ _id      │ age  │ city │ name │\n"
            "├──────────┼──────┼──────┼──────┤\n"
            "│ people_2 │ 25.0 │ Rome │ bob  │\n"
            "└──────────┴──────┴──────┴──────┘\n"
            "1 row(s)");
}

TEST_F(HandlersTest, SelectClauses) {
  insert_people();
  struct Case {
    const char* statement;
    std::vector<std::string> ids;  // in answer order; empty for "No data"
  };
  // Case-insensitive matching explains several cases: 'OSLO' matches both Oslo and oslo, and
  // CONTAINS 'O' matches only bob. Cy's string age fails age <= 30 but sorts first with DESC;
  // LIMIT 0 and a missing table both answer "No data".
  const std::vector<Case> cases{
      {"SELECT * FROM people", {"people_1", "people_2", "people_3"}},
      {"SELECT * FROM people WHERE city = 'OSLO'", {"people_1", "people_3"}},
      {"SELECT * FROM people WHERE age <= 30", {"people_1", "people_2"}},
      {"SELECT * FROM people WHERE age >= 0 OR name = 'cy'", {"people_1", "people_2", "people_3"}},
      {"SELECT * FROM people ORDER BY age DESC", {"people_3", "people_1", "people_2"}},
      {"SELECT * FROM people ORDER BY age LIMIT 2", {"people_2", "people_1"}},
      {"SELECT * FROM people WHERE name CONTAINS 'O'", {"people_2"}},
      {"SELECT * FROM people LIMIT 0", {}},
      {"SELECT * FROM nowhere", {}},
      // A field whose name begins like an aggregate is a field.
      {"SELECT country FROM people LIMIT 1", {"people_1"}},
  };
  for (const auto& c : cases) {
    const std::string answer = ok(c.statement);
    if (c.ids.empty()) {
      EXPECT_TRUE(answer.starts_with("No data in table '")) << c.statement << "\n" << answer;
      continue;
    }
    EXPECT_TRUE(answer.starts_with(std::to_string(c.ids.size()) + " row(s) returned.\n")) << c.statement;
    // Each id must appear as a row cell at a position past the one before, so the ids are present
    // and in the listed order; the header comes first, so even the first id lies past 0.
    size_t last = 0;
    for (const auto& id : c.ids) {
      const size_t at = answer.find("│ " + id + " ");
      ASSERT_NE(at, std::string::npos) << c.statement << " lacks " << id;
      EXPECT_GT(at, last) << c.statement << ": " << id << " out of order";
      last = at;
    }
  }
  EXPECT_EQ(ok("SELECT * FROM nowhere"), "No data in table 'nowhere'.");
}

TEST_F(HandlersTest, AggregatesIgnoreOrderAndLimit) {
  insert_people();
  // Aggregates answer one row whatever ORDER BY and LIMIT say. COUNT(*) counts all three rows,
  // while the string age is left out of both SUM and the average: 30 + 25 = 55, and 55 / 2 = 27.5.
  // Headers keep the case as typed.
  EXPECT_EQ(ok("SELECT COUNT(*), SUM(age), avg(age) FROM people ORDER BY age LIMIT 1"),
            "┌──────────┬──────────┬──────────┐\n"
            "│ COUNT(*) │ SUM(age) │ avg(age) │\n"
            "├──────────┼──────────┼──────────┤\n"
            "│ 3        │ 55       │ 27.5     │\n"
            "└──────────┴──────────┴──────────┘\n"
            "1 row(s)");
  // An aggregate over no matching rows answers NULL rather than failing.
  EXPECT_EQ(ok("SELECT MAX(age) FROM people WHERE city = 'nowhere'"),
            "┌──────────┐\n│ MAX(age) │\n├──────────┤\n│ NULL     │\n└──────────┘\n1 row(s)");
}

TEST_F(HandlersTest, JoinMergesMatchingRows) {
  ok("INSERT INTO users {uid: 1, name: 'Ann'}");
  ok("INSERT INTO users {uid: 2, name: 'Bob'}");
  ok("INSERT INTO orders {user: 2, item: 'pen'}");
  ok("INSERT INTO orders {user: 1, item: 'ink'}");
  ok("INSERT INTO orders {user: 2, item: 'cap'}");
  // Filtering out 'cap' leaves pen (orders_1, user 2) and ink (orders_2, user 1); Ann, uid 1,
  // comes first in users, so orders_2 is listed before orders_1.
  const std::string answer = ok("SELECT * FROM users JOIN orders ON uid = user WHERE item != 'cap'");
  EXPECT_TRUE(answer.starts_with("2 row(s) returned.\n")) << answer;
  EXPECT_LT(answer.find("orders_2"), answer.find("orders_1"));
  // A joined row carries a second id column, named "__id".
  EXPECT_NE(answer.find("│ __id "), std::string::npos);
  // The count is of matching pairs: Ann with ink, and Bob with pen and cap, gives 3.
  EXPECT_EQ(ok("SELECT COUNT(*) FROM users JOIN orders ON uid = user"),
            "┌──────────┐\n│ COUNT(*) │\n├──────────┤\n│ 3        │\n└──────────┘\n1 row(s)");
}

TEST_F(HandlersTest, UpdateCountsOnlyRowsThatChanged) {
  insert_people();
  // Only the Cy row has 'oslo' and changes; run again, it matches nothing, so 0.
  EXPECT_EQ(ok("UPDATE people SET {city: 'Oslo'} WHERE city = 'oslo'"), "✅ Updated 1 row(s) in 'people'.");
  EXPECT_EQ(db_->get("people", "people_3").value()->at("city"), "Oslo");
  EXPECT_EQ(ok("UPDATE people SET {city: 'Oslo'} WHERE city = 'oslo'"), "✅ Updated 0 row(s) in 'people'.");
  // Adding a new field changes all three rows; repeating the same SET changes none, so 0 rows are
  // counted.
  EXPECT_EQ(ok("UPDATE people SET {seen: true}"), "✅ Updated 3 row(s) in 'people'.");
  EXPECT_EQ(ok("UPDATE people SET {seen: true}"), "✅ Updated 0 row(s) in 'people'.");
  // Updating a table that does not exist answers 0 rows instead of failing.
  EXPECT_EQ(ok("UPDATE empty SET {a: 1}"), "✅ Updated 0 row(s) in 'empty'.");
}

TEST_F(HandlersTest, DeleteCountsRemovedRows) {
  insert_people();
  EXPECT_EQ(ok("DELETE FROM people WHERE name = 'nobody'"), "✅ Deleted 0 row(s) from 'people'.");
  // 'OSLO' removes Ann and Cy, matched without regard to case.
  EXPECT_EQ(ok("DELETE FROM people WHERE city = 'OSLO'"), "✅ Deleted 2 row(s) from 'people'.");
  EXPECT_EQ(count("people"), 1u);
  // DELETE without FROM is accepted, and with no WHERE it removes every remaining row.
  EXPECT_EQ(ok("DELETE people"), "✅ Deleted 1 row(s) from 'people'.");
  EXPECT_EQ(count("people"), 0u);
}

TEST_F(HandlersTest, MistypedWhereNeverTouchesEveryRow) {
  insert_people();
  // An empty WHERE, a NOT, or a misspelled WERE must fail the statement, never be read as "no
  // condition" that would match every row.
  for (const char* statement : {"DELETE FROM people WHERE", "DELETE FROM people WHERE NOT age = 30",
                                "DELETE FROM people WERE age = 30", "UPDATE people SET {x: 1} WHERE",
                                "UPDATE people SET {x: 1} WERE age = 30", "SELECT * FROM people WHERE"}) {
    fail(statement);
  }
  // Nothing was deleted, and the SELECT below shows that no UPDATE added field x.
  EXPECT_EQ(count("people"), 3u);
  EXPECT_EQ(ok("SELECT * FROM people WHERE x = 1"), "No data in table 'people'.");
}

TEST_F(HandlersTest, SearchWithoutMatches) {
  ok("INSERT INTO notes {text: 'the quick brown fox'}");
  EXPECT_EQ(ok("SEARCH 'zebra'"), "No matches found for 'zebra'.");
}

// "Commands Run: 0" is expected even after statements ran, so run_statement does not move that
// counter.
TEST_F(HandlersTest, StatsReportsTheOpenDatabase) {
  insert_people();
  ok("SELECT * FROM people");
  const std::string answer = ok("STATS");
  for (const char* line : {"Current DB: app\n", "Commands Run: 0\n", "Tables: ", "Total Records: ",
                           "File Size: ", "💓 System Health\n", "Status: Healthy\n", "Total Queries: ",
                           "Avg Latency: "}) {
    EXPECT_NE(answer.find(line), std::string::npos) << line << " missing in\n" << answer;
  }
}

TEST_F(HandlersTest, BackupIsPrivateAndNeverReplacesTheDatabase) {
  insert_people();
  const std::string target = dir_.file("people.bak");
  EXPECT_EQ(ok(".BACKUP '" + target + "'"), "✅ Compressed backup saved to '" + target + "'.");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The backup file is the owner's only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto size_before = storage::testing::file_size(dir_.file("app.nvx"));
  const std::pair<std::string, std::string> own_files[] = {{dir_.file("app.nvx"), "the database file itself"},
                                                           {dir_.file("app.nvx.wal"), "the database's log"}};
  for (const auto& [own, role] : own_files) {
    // Backing up onto the database file or onto its log is refused, naming which of the two the
    // destination is, and the database file keeps its size and records.
    EXPECT_EQ(fail(".BACKUP '" + own + "'"), "Database corrupted: Failed to write backup file: the destination is " + role);
  }
  EXPECT_EQ(storage::testing::file_size(dir_.file("app.nvx")), size_before);
  EXPECT_EQ(count("people"), 3u);

  const std::string nowhere = dir_.file("missing/dir/x.bak");
  EXPECT_TRUE(fail(".BACKUP '" + nowhere + "'").starts_with("Database corrupted: Failed to write backup file: "));
  // A destination in a directory that does not exist fails, and no directory is created for it.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("missing")));
}

TEST_F(HandlersTest, RestoreBringsBackRecordsAndRaisesCounters) {
  insert_people();
  const std::string target = dir_.file("people.bak");
  ok(".BACKUP '" + target + "'");
  ok("DELETE FROM people WHERE name = 'Ann'");
  ok("UPDATE people SET {age: 99} WHERE name = 'bob'");
  // Restore brings back the deleted Ann and bob's age of 25, since the backup was taken before
  // both changes.
  EXPECT_EQ(ok(".RESTORE '" + target + "'"), "✅ Database restored from '" + target + "'.");
  EXPECT_EQ(count("people"), 3u);
  EXPECT_EQ(db_->get("people", "people_2").value()->at("age"), 25.0);
  // New ids continue after the restored ones.
  EXPECT_EQ(ok("INSERT INTO people {name: 'Dee'}"), "✅ Inserted with _id: 'people_4'");
}

// A handmade backup whose only table is an engine table must be refused, and the database must
// then still accept and count an ordinary insert.
TEST_F(HandlersTest, RestoreRefusesEngineTables) {
  const std::string forged = dir_.file("forged.bak");
  storage::testing::write_file(
      forged,
      R"({"header":{"version":2,"created_at":"2026-01-01T00:00:00+00:00","database_name":"x","table_count":1,)"
      R"("total_records":1,"backup_type":"Full","compressed":false,"parent_backup":null},)"
      R"("tables":[{"name":"_sys_metadata","records":[{"_id":"catalogue","x":1}]}]})");
  EXPECT_TRUE(fail(".RESTORE '" + forged + "'").starts_with("Database corrupted: ")) << forged;
  ok("INSERT INTO t {a: 1}");
  EXPECT_EQ(ok("SELECT COUNT(*) FROM t"), "┌──────────┐\n│ COUNT(*) │\n├──────────┤\n│ 1        │\n└──────────┘\n1 row(s)");
}

TEST_F(HandlersTest, RestoreOfMissingFileFailsWithTheLoadText) {
  EXPECT_TRUE(fail(".RESTORE '" + dir_.file("none.bak") + "'").starts_with("Database corrupted: Failed to read backup file: "));
}

// CREATE DATABASE makes the file but leaves the shell on "app" with the same lent Database.
TEST_F(HandlersTest, CreateDatabaseNeverOverwrites) {
  EXPECT_EQ(ok("CREATE DATABASE other"), "✅ Database 'other' created successfully.");
  EXPECT_TRUE(std::filesystem::exists(dir_.file("other.nvx")));
  EXPECT_EQ(shell_->current_database, "app");
  EXPECT_EQ(shell_->database.get(), db_.get());
  EXPECT_EQ(fail("CREATE DATABASE other"), "Database corrupted: Database 'other' already exists.");

  insert_people();
  // An existing database that holds records is refused too, and its records stay.
  EXPECT_EQ(fail("CREATE DATABASE app"), "Database corrupted: Database 'app' already exists.");
  EXPECT_EQ(count("people"), 3u);
}

TEST_F(HandlersTest, CreateDatabaseMakesTheDirectory) {
  // The directory does not exist yet; creating a database makes the whole path, but the shell
  // still has no database selected, so the SELECT fails.
  Shell shell(dir_.file("nested/deeper"));
  auto result = run_statement(shell, "CREATE DATABASE fresh");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(dir_.file("nested/deeper/fresh.nvx")));
  EXPECT_FALSE(run_statement(shell, "SELECT * FROM t").has_value());
}

TEST_F(HandlersTest, NamesStayInsideTheDatabasesDirectory) {
  // The parser only reads plain words as names; the handlers still refuse any name that
  // could reach another directory.
  const std::vector<Statement> statements{stmt::CreateDatabase{"../escape"}, stmt::Use{"../app"},
                                          stmt::DropDatabase{"/tmp/x"}, stmt::CreateDatabase{".."},
                                          stmt::Use{"a\\b"}, stmt::CreateDatabase{""}};
  for (const auto& statement : statements) {
    // execute_statement takes the statements built above, bypassing the parser, so the handler's
    // own name check is what refuses each one, the empty name included.
    auto result = execute_statement(*shell_, statement);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().to_string().find("Invalid database name"), std::string::npos)
        << result.error().to_string();
  }
  // No file appeared outside the databases directory, and the shell still uses the lent database.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir_path_).parent_path() / "escape.nvx"));
  EXPECT_EQ(shell_->database.get(), db_.get());
}

TEST_F(HandlersTest, UseSwitchesAndReusesTheLentDatabase) {
  // A failed USE keeps the current database.
  EXPECT_EQ(fail("USE missing"), "Database corrupted: Database 'missing' not found.");
  EXPECT_EQ(shell_->current_database, "app");

  ok("CREATE DATABASE other");
  EXPECT_EQ(ok("USE other"), "✅ Now using database 'other'.");
  // Switching opens a Database the shell owns, separate from the lent one.
  storage::Database* other = shell_->database.get();
  EXPECT_NE(other, db_.get());
  ok("INSERT INTO things {a: 1}");
  ok("USE other");  // the file is open here already: the same Database serves
  EXPECT_EQ(shell_->database.get(), other);

  EXPECT_EQ(ok("USE app"), "✅ Now using database 'app'.");
  // Going back to "app" gives the lent db_ again, and "things" exists only in "other".
  EXPECT_EQ(shell_->database.get(), db_.get());
  EXPECT_EQ(ok("SELECT * FROM things"), "No data in table 'things'.");
  ok("USE other");
  EXPECT_EQ(ok("SELECT COUNT(*) FROM things"),
            "┌──────────┐\n│ COUNT(*) │\n├──────────┤\n│ 1        │\n└──────────┘\n1 row(s)");
}

TEST_F(HandlersTest, DropDatabase) {
  // The database this shell uses, lent to it, cannot be dropped, and its file stays.
  EXPECT_EQ(fail("DROP DATABASE app"),
            "Database corrupted: Database 'app' is open on this handle and cannot be dropped.");
  EXPECT_TRUE(std::filesystem::exists(dir_.file("app.nvx")));
  EXPECT_EQ(fail("DROP DATABASE missing"), "Database corrupted: Database 'missing' not found.");

  ok("CREATE DATABASE other");
  ok("USE other");
  // Dropping the database in use removes its file, its .wal and its .dwb, leaves the shell with no
  // database, and STATS then reports None.
  EXPECT_EQ(ok("DROP DATABASE other"), "✅ Database 'other' dropped.");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("other.nvx")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("other.nvx.wal")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("other.nvx.dwb")));
  EXPECT_FALSE(shell_->current_database.has_value());
  EXPECT_EQ(shell_->database.get(), nullptr);
  EXPECT_NE(ok("STATS").find("Current DB: None\n"), std::string::npos);
  // The lent database is still open and usable by its owner.
  EXPECT_TRUE(db_->insert("t", nlohmann::json::object()).has_value());
}

// A database another handle has open (it holds the file's exclusive lock) is not dropped;
// once it is free, the drop takes its log with it, so the records a session left in the
// log are not readable after the drop.
TEST_F(HandlersTest, DropDatabaseRefusesLockedFilesAndRemovesTheLog) {
  ok("CREATE DATABASE other");
  const std::string other = dir_.file("other.nvx");
  // The child opens "other", inserts a record and stops abruptly, so the record is left in the
  // log; a child that returns 1 from a failed open or insert fails the assertion below.
  const int exit_code = storage::testing::run_as_crashing_process([&] {
    auto db = storage::Database::open(other);
    if (!db || !(*db)->insert("secrets", nlohmann::json{{"pin", 1234}})) return 1;
    storage::testing::crash_now();
  });
  ASSERT_EQ(exit_code, 0);
  // A non-empty log shows the drop has records to remove.
  ASSERT_GT(storage::testing::file_size(other + ".wal"), 0u);
  {
    // An exclusive non-blocking flock on the database file stands for another handle holding it
    // open; the drop must then be refused.
    util::UniqueFd holder(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(holder.valid());
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(fail("DROP DATABASE other"),
              "Database corrupted: Database 'other' is open on another handle and cannot be dropped.");
    EXPECT_TRUE(std::filesystem::exists(other));
  }
  // The holder's scope closed its descriptor and released the lock, so the drop now goes ahead and
  // takes the log with it.
  EXPECT_EQ(ok("DROP DATABASE other"), "✅ Database 'other' dropped.");
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_FALSE(std::filesystem::exists(other + ".wal"));
}

TEST_F(HandlersTest, ShowDatabases) {
  Shell shell(dir_.file("dbs"));
  // The shell's directory does not exist yet, which answers "No databases found." rather than an
  // error.
  EXPECT_EQ(plain(run_statement(shell, "SHOW DATABASES").value()), "No databases found.");
  ASSERT_TRUE(run_statement(shell, "CREATE DATABASE alpha").has_value());
  storage::testing::write_file(dir_.file("dbs/short.nvx"), "tiny");
  storage::testing::write_file(dir_.file("dbs/upper.NVX"), "x");
  storage::testing::write_file(dir_.file("dbs/notes.txt"), "x");
  const std::string answer = plain(run_statement(shell, "SHOW DATABASES").value());
  EXPECT_NE(answer.find("│ alpha "), std::string::npos) << answer;
  EXPECT_NE(answer.find(" KB │ 20"), std::string::npos) << answer;
  // Only lowercase ".nvx" names are listed: a 4-byte file that is no real database still shows,
  // with size "4 B" and N/A, while upper.NVX and notes.txt are left out, so 2 rows in all.
  EXPECT_NE(answer.find("│ short │ 4 B       │ N/A"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("upper"), std::string::npos);
  EXPECT_EQ(answer.find("notes"), std::string::npos);
  EXPECT_TRUE(answer.ends_with("2 row(s)"));
}

TEST_F(HandlersTest, CreateTableWithUniqueColumns) {
  EXPECT_EQ(ok("CREATE TABLE users {id: 'INT', email: 'VARCHAR(100) UNIQUE', name: 'VARCHAR(50)'}"),
            "✅ Table 'users' created with 3 column(s).");
  ok("INSERT INTO users {email: 'a@x'}");
  // The UNIQUE column refuses a second record with the same email.
  EXPECT_FALSE(run("INSERT INTO users {email: 'a@x'}").has_value());
  EXPECT_EQ(ok("CREATE TABLE free"), "✅ Table 'free' created schema-free (NoSQL mode).");
  // The answer shows the template's name upper-cased.
  EXPECT_EQ(ok("CREATE TABLE staff FROM TEMPLATE users"), "✅ Table 'staff' created from template 'USERS'.");
}

TEST_F(HandlersTest, ShowAndDropTables) {
  EXPECT_EQ(ok("SHOW TABLES"), "No tables found.");
  insert_people();
  const std::string tables = ok("SHOW TABLES");
  const size_t people = tables.find("│ people ");
  ASSERT_NE(people, std::string::npos) << tables;
  // The people row must end right after "│ active │ 3    │": the text's position, searched from
  // the row, must equal the end of that line minus its length.
  EXPECT_EQ(tables.find("│ active │ 3    │", people), tables.find('\n', people) - std::string("│ active │ 3    │").size())
      << tables;
  EXPECT_EQ(ok("DROP TABLE people"), "✅ Table 'people' dropped.");
  EXPECT_EQ(count("people"), 0u);
  EXPECT_EQ(ok("SELECT * FROM people"), "No data in table 'people'.");
  // Engine tables cannot be dropped, and the text carries the "Database corrupted" prefix.
  EXPECT_EQ(fail("DROP TABLE _sys_metadata"),
            "Database corrupted: Table '_sys_metadata' belongs to the engine and cannot be dropped.");
}

// The engine's own tables hold the catalogue, constraints and postings: statements may
// read them but not write them, and a refused write leaves the catalogue as it was.
TEST_F(HandlersTest, EngineTablesAreReadOnly) {
  insert_people();
  // Taken as the snapshot, the rows must be equal after every refused statement.
  ASSERT_TRUE(db_->sync().has_value());  // the catalogue rows are now in "_sys_metadata"
  const auto rows_before = db_->scan_table("_sys_metadata").value();
  const std::string refused = "Validation error: Table '_sys_metadata' belongs to the engine and cannot be ";
  // The UPDATE that matches nothing is still refused, so the refusal comes before any matching;
  // any new "_sys_" table is refused whatever its columns.
  const std::pair<std::string, std::string> cases[] = {
      {"INSERT INTO _sys_metadata {a: 1}", refused + "written to."},
      {"UPDATE _sys_metadata SET {a: 1}", refused + "written to."},
      {"UPDATE _sys_metadata SET {a: 1} WHERE a = 99", refused + "written to."},  // matches nothing
      {"DELETE FROM _sys_metadata", refused + "written to."},
      {"CREATE TABLE _sys_metadata", refused + "created."},
      {"CREATE TABLE _sys_new {email: 'VARCHAR(100) UNIQUE'}", "Validation error: Table '_sys_new' belongs to the engine and cannot be created."},
  };
  for (const auto& [statement, error] : cases) EXPECT_EQ(fail(statement), error) << statement;
  EXPECT_EQ(db_->scan_table("_sys_metadata").value(), rows_before);
  EXPECT_FALSE(db_->has_table("_sys_new"));
  // Reading an engine table is allowed.
  EXPECT_NE(ok("SELECT * FROM _sys_metadata"), "");
  EXPECT_EQ(count("people"), 3u);
}

TEST_F(HandlersTest, VerifyPassesOnASoundDatabase) {
  // VERIFY passes on a database that has nothing written yet, as well as after inserts and a sync.
  EXPECT_EQ(ok("VERIFY"), "✅ Hash chain verified. No tampering detected.");  // nothing written yet
  insert_people();
  ASSERT_TRUE(db_->sync().has_value());
  auto result = run("VERIFY");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(*result, "\x1b[32m✅ Hash chain verified. No tampering detected.\x1b[0m");
}

TEST_F(HandlersTest, VerifyReportsDamage) {
  insert_people();
  ASSERT_TRUE(db_->sync().has_value());
  // Flip a byte inside the first tree page through the shared mapping's file.
  {
    std::FILE* f = std::fopen(dir_.file("app.nvx").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // Each read and write is at the same offset; XOR with 0xFF guarantees the written byte differs
    // from the one read.
    std::fseek(f, 100 * 4096 + 64, SEEK_SET);
    const int byte = std::fgetc(f);
    std::fseek(f, 100 * 4096 + 64, SEEK_SET);
    std::fputc(byte ^ 0xFF, f);
    std::fclose(f);
  }
  const std::string error = fail("VERIFY");
  // Only the prefix is fixed; the rest of the text describes the damage found.
  EXPECT_TRUE(error.starts_with("Database corrupted: Integrity check failed: ")) << error;
}

// The open cut a damaged log while a readable record followed the damage: the open
// announces what it dropped, and VERIFY answers for the database, which is sound.
TEST_F(HandlersTest, VerifyAnswersForTheDatabaseAfterALogCut) {
  // The shell goes first since it borrows the database; the database then closes its file before
  // the log is written over.
  shell_.reset();
  db_.reset();
  // Each frame is a 4-byte little-endian length followed by the encoded entry: a 300-byte payload
  // gives the bytes 0x2C, 0x01, 0, 0.
  auto frame = [](const storage::WalEntry& e) {
    const std::string payload = e.encode();
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    return out + payload;
  };
  auto record = [](uint64_t lsn, const char* id) {
    return storage::WalEntry::make(lsn, storage::WalOp::Insert, 0, "people", id, std::string("{}"), std::nullopt);
  };
  storage::WalEntry damaged = record(1, "people_1");
  // Flipping one checksum bit damages LSN 1 while LSN 2 stays readable behind it, the case the
  // warning must report.
  damaged.checksum ^= 1;
  storage::testing::write_file(dir_.file("app.nvx") + ".wal", frame(damaged) + frame(record(2, "people_2")));
  std::vector<std::string> cuts;
  {
    // Collects only the warnings about stopping replay, for the duration of the reopen.
    util::ScopedEventReceiver receiver([&](const util::Event& e) {
      if (e.level == util::EventLevel::Warn && e.message.starts_with("WAL replay stopped")) {
        cuts.emplace_back(e.message);
      }
    });
    auto reopened = storage::Database::open(dir_.file("app.nvx"));
    ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
    db_ = std::move(*reopened);
  }
  // Exactly one cut is reported: 0 good records before the damage, and 1 readable record after it
  // dropped.
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0],
            "WAL replay stopped at a damaged record after 0 good records (checksum mismatch at LSN 1); 1 readable "
            "records from byte 0 on were cut off");
  shell_ = std::make_unique<Shell>(dir_path_);
  shell_->lend_database(*db_, "app");
  // The dropped records were never applied, so the database itself is sound and VERIFY passes.
  EXPECT_EQ(ok("VERIFY"), "✅ Hash chain verified. No tampering detected.");
}

TEST_F(HandlersTest, FixedTexts) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"CREATE DB fast ENGINE RAM",
       "\x1b[33m⚡ RAM database 'fast' — connect to Norvane-DB server to use RAM databases.\n"
       "   Usage: CREATE DB fast ENGINE RAM;  (in client mode)\x1b[0m"},
      {"SNAPSHOT fast",
       "\x1b[33m📸 SNAPSHOT 'fast' — connect to Norvane-DB server to snapshot RAM databases.\n"
       "   Usage: SNAPSHOT fast;  (in client mode)\x1b[0m"},
      {"RESTORE fast",
       "\x1b[33m🔄 RESTORE 'fast' — connect to Norvane-DB server to restore RAM databases.\n"
       "   Usage: RESTORE fast;  (in client mode)\x1b[0m"},
      {"SHOW MEMORY",
       "\x1b[33m📊 SHOW MEMORY — connect to Norvane-DB server to view RAM database memory usage.\n"
       "   Usage: SHOW MEMORY;  (in client mode)\x1b[0m"},
      {"DESCRIBE users", "Table 'users' schema description (not yet implemented)"},
      {"COMMIT", "\x1b[32m✅ Transaction committed.\x1b[0m"},
      {"DIFF c1 c2", "Diff between c1 and c2 (not yet implemented)"},
  };
  // Compared raw, colour codes included: these statements answer fixed texts in this shell rather
  // than failing.
  for (const auto& [statement, expected] : cases) {
    auto result = run(statement);
    ASSERT_TRUE(result.has_value()) << statement << ": " << result.error().to_string();
    EXPECT_EQ(*result, expected) << statement;
  }
}

TEST_F(HandlersTest, TransactionAndHistoryStatementsAreNotSupported) {
  for (const char* statement : {"BEGIN", "ROLLBACK", "ROLLBACK TO c_abc123", "HISTORY", "HISTORY users"}) {
    auto result = run(statement);
    ASSERT_FALSE(result.has_value()) << statement;
    // The kind is checked rather than the text, so each must fail as NotSupported.
    EXPECT_EQ(result.error().kind(), storage::DbErrorKind::NotSupported) << statement;
  }
}

}  // namespace
}  // namespace norvane::cli
