/*
 * Drives run_statement on a Shell. The tests cover comment-only text, empty and unknown statements
 * with their error texts, hints for mistyped commands, trimming of the kept statement text, and
 * QUIT. Standard output is swapped for a pipe to capture, or break, what CLEAR writes, and a
 * recording RemoteSession shows which statements leave the shell. run_statement_on is checked on a
 * lent database: it must never open that database's file a second time, and a USE of another file
 * lasts only one call.
 */
#include "cli/shell.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/help_text.h"
#include "storage/database/database.h"
#include "storage/database_test_support.h"

namespace norvane::cli {
namespace {

using storage::testing::TempDir;

// Text made only of lines starting with "--" or "//" answers with an empty string. It also leaves
// statement_text unset, so no statement is recorded.
TEST(RunStatementTest, CommentsAnswerEmptyAndChangeNothing) {
  Shell shell(".");
  for (const char* text : {"  -- just a note", "// also a note", "--", "-- one\n// two\n  -- three"}) {
    auto result = run_statement(shell, text);
    ASSERT_TRUE(result.has_value()) << text;
    EXPECT_EQ(*result, "") << text;
    EXPECT_FALSE(shell.statement_text.has_value()) << text;
  }
}

TEST(RunStatementTest, EmptyAndMalformedStatementsFail) {
  Shell shell(".");
  // Each failure is reported as a Corrupted error prefixed "Database corrupted: ". A lone "-" is
  // not a comment marker, so it reaches the unknown-command case.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "Database corrupted: Empty command"},
      {" \t\n ", "Database corrupted: Empty command"},
      {"-", "Database corrupted: Unknown command. Type HELP for available commands."},
  };
  for (const auto& [text, expected] : cases) {
    auto result = run_statement(shell, text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().kind(), storage::DbErrorKind::Corrupted) << text;
    EXPECT_EQ(result.error().to_string(), expected) << text;
  }
}

TEST(RunStatementTest, MistypedCommandGetsAHint) {
  Shell shell(".");
  auto result = run_statement(shell, "selct * from t");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().to_string().starts_with("Database corrupted: Unknown command: 'selct'. Did you mean → SELECT"))
      << result.error().to_string();
}

TEST(RunStatementTest, StatementBelowACommentLineRuns) {
  Shell shell(".");
  auto result = run_statement(shell, "-- show the commands\nHELP;");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, help_text());
  // Only the statement below the comment line is kept as the statement text.
  EXPECT_EQ(shell.statement_text, "HELP;");
}

TEST(RunStatementTest, KeepsTheTrimmedText) {
  Shell shell(".");
  ASSERT_TRUE(run_statement(shell, "  \n HELP ;  ").has_value());
  // Surrounding whitespace is trimmed, but the space before the semicolon and the semicolon itself
  // stay.
  EXPECT_EQ(shell.statement_text, "HELP ;");
}

TEST(ExecuteStatementTest, ExitOnlyClearsRunning) {
  Shell shell("dir");
  shell.current_database = "x";
  auto result = run_statement(shell, "QUIT");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "Bye!");
  EXPECT_FALSE(shell.running);
  EXPECT_EQ(shell.current_database, "x");
  EXPECT_EQ(shell.databases_dir, "dir");
  EXPECT_TRUE(run_statement(shell, "HELP").has_value());  // later statements still run
}

// Standard output replaced by a pipe for the duration of a test.
class StdoutPipe {
 public:
  // stdout is flushed before fd 1 is redirected, so earlier buffered output does not end up in the
  // pipe. Once the write end is closed here, fd 1 is the pipe's only writer.
  StdoutPipe() {
    EXPECT_EQ(::pipe(fds_), 0);
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds_[1], STDOUT_FILENO);
    ::close(fds_[1]);
  }
  ~StdoutPipe() {
    // Pushes anything still buffered into the pipe before fd 1 is pointed back at the saved
    // descriptor.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    // close_reader may already have closed the read end and set it to -1.
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  void close_reader() {
    ::close(fds_[0]);
    fds_[0] = -1;
  }
  std::string read_available() {
    char buffer[64];
    // One read of at most 64 bytes. On an empty pipe it blocks, because fd 1 still holds the write
    // end, so call it only after output has been written.
    const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(ExecuteStatementTest, ClearWritesTheClearScreenSequence) {
  Shell shell(".");
  StdoutPipe out;
  auto result = run_statement(shell, "CLS");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "");
  EXPECT_EQ(out.read_available(), "\x1b[2J\x1b[1;1H");
}

// Writing to a pipe that has no reader raises SIGPIPE, which ends a process by default. The test
// passes only if CLEAR survives that write and still answers "".
TEST(ExecuteStatementTest, ClearOnAClosedPipeDoesNotEndTheProcess) {
  Shell shell(".");
  StdoutPipe out;
  out.close_reader();
  auto result = run_statement(shell, "CLEAR");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "");
}

// A stand-in for the remote client: records what reaches it.
class RecordingSession : public RemoteSession {
 public:
  explicit RecordingSession(std::vector<size_t>& seen) : seen_(seen) {}
  // Records the variant index of each statement that reaches the session and answers "remote" to
  // every one.
  storage::DbResult<std::string> execute(Shell& shell, Statement statement) override {
    EXPECT_EQ(shell.remote, nullptr);  // taken out of the Shell while it runs
    seen_.push_back(statement.index());
    return std::string("remote");
  }

 private:
  std::vector<size_t>& seen_;
};

// HELP and EXIT are answered locally. SHOW TABLES and SELECT reach the session, in that order, and
// the session is put back into the shell after each statement.
TEST(ExecuteStatementTest, RemoteSessionTakesAllButHelpExitAndClear) {
  std::vector<size_t> seen;
  Shell shell(".");
  shell.remote = std::make_unique<RecordingSession>(seen);
  EXPECT_EQ(run_statement(shell, "HELP").value(), help_text());
  EXPECT_EQ(run_statement(shell, "SHOW TABLES").value(), "remote");
  EXPECT_EQ(run_statement(shell, "SELECT * FROM t").value(), "remote");
  EXPECT_EQ(run_statement(shell, "EXIT").value(), "Bye!");
  EXPECT_NE(shell.remote, nullptr);
  EXPECT_EQ(seen, (std::vector<size_t>{Statement(stmt::ShowTables{}).index(), Statement(stmt::Select{}).index()}));
}

// A Database created here is lent to run_statement_on under the name "app", with dir_path as the
// directory that holds app.nvx.
TEST(RunStatementOnTest, LentDatabaseStaysOpenAndIsNeverOpenedTwice) {
  TempDir dir;
  const std::string dir_path = std::filesystem::path(dir.file("app.nvx")).parent_path().string();
  auto db = storage::Database::create(dir.file("app.nvx"));
  ASSERT_TRUE(db.has_value());
  storage::Database& lent = **db;

  auto inserted = run_statement_on(lent, dir_path, "app", "INSERT INTO t {a: 1}");
  ASSERT_TRUE(inserted.has_value()) << inserted.error().to_string();
  // USE of the lent database's own name selects it again instead of opening its file.
  auto used = run_statement_on(lent, dir_path, "app", "USE app");
  ASSERT_TRUE(used.has_value()) << used.error().to_string();
  // A count of 1 shows the INSERT and the USE both acted on the lent object. The direct insert
  // afterwards shows it is still open and usable.
  EXPECT_EQ(lent.count("t").value(), 1u);
  EXPECT_TRUE(lent.insert("t", nlohmann::json::object()).has_value());
  EXPECT_EQ(lent.count("t").value(), 2u);

  auto other = run_statement_on(lent, dir_path, "app", "CREATE DATABASE other");
  ASSERT_TRUE(other.has_value());
  // Each call has a Shell of its own: a USE of another file ends with the call.
  EXPECT_TRUE(run_statement_on(lent, dir_path, "app", "USE other").has_value());
  // The USE of "other" ended with its own call, so this SELECT reads the lent database again and
  // finds both rows.
  auto still = run_statement_on(lent, dir_path, "app", "SELECT * FROM t");
  ASSERT_TRUE(still.has_value());
  EXPECT_TRUE(still->starts_with("2 row(s) returned.")) << *still;
}

TEST(RunStatementOnTest, BareFileNameResolvesInTheCurrentDirectory) {
  TempDir dir;
  auto db = storage::Database::create(dir.file("app.nvx"));
  ASSERT_TRUE(db.has_value());
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::path(dir.file("app.nvx")).parent_path());
  // With an empty directory, the new database file is created relative to the current directory,
  // which is the temporary directory here.
  auto result = run_statement_on(**db, "", "app", "CREATE DATABASE here");
  // The working directory is restored before any ASSERT can return early, so a failure cannot
  // leave later tests in the temporary directory.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(dir.file("here.nvx")));
}

}  // namespace
}  // namespace norvane::cli
