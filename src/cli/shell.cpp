/*
 * Runs the statement language for a Shell. run_statement drops leading comment lines, records the
 * trimmed text, then lexes and parses it. execute_statement routes the parsed Statement:
 * connection statements, HELP, EXIT and CLEAR are handled before the remote check, so they work in
 * both modes. Any other statement goes to the held remote session, or else to run_local, which
 * picks a handler by the variant's alternative. DatabaseSlot keeps a plain current_ pointer next
 * to owned_, so get() serves owned and borrowed databases alike, and run_statement_on builds a
 * Shell for one call around a caller's database.
 */
#include "cli/shell.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "cli/client_mode.h"
#include "cli/commands.h"
#include "cli/help_text.h"
#include "cli/lexer.h"
#include "cli/parser.h"
#include "storage/database/database.h"
#include "util/unicode.h"

namespace norvane::cli {

using storage::DbError;
using storage::DbResult;

DatabaseSlot::DatabaseSlot() = default;
DatabaseSlot::~DatabaseSlot() = default;

// Moving into owned_ destroys any database held before, and current_ is then read from the new
// owner, so a null argument leaves the slot empty.
void DatabaseSlot::own(std::unique_ptr<storage::Database> database) {
  owned_ = std::move(database);
  current_ = owned_.get();
}

// owned_ is reset first, so a database the slot owned is closed before it points at one it does
// not own.
void DatabaseSlot::borrow(storage::Database& database) {
  owned_.reset();
  current_ = &database;
}

void DatabaseSlot::clear() {
  owned_.reset();
  current_ = nullptr;
}

Shell::Shell(std::string dir) : databases_dir(std::move(dir)) {}
Shell::~Shell() = default;

// lent keeps pointing at the caller's database even after a later USE changes what the slot holds.
void Shell::lend_database(storage::Database& db, std::string name) {
  lent = &db;
  database.borrow(db);
  current_database = std::move(name);
}

namespace {

// Writes the clear-screen sequence to standard output. A closed pipe there must not end
// the host with SIGPIPE: the signal is blocked on this thread for the write and a signal
// the write raised is taken back before the mask is restored.
void write_clear_screen() {
  static constexpr char kClear[] = "\x1b[2J\x1b[1;1H";
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  // Checked before blocking: a SIGPIPE that was already pending is left for the process and not
  // taken back below.
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  // With SIGPIPE blocked, a write to a closed pipe fails with EPIPE and the signal it raises stays
  // pending instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  size_t written = 0;
  bool broken_pipe = false;
  // sizeof kClear - 1 leaves out the terminating NUL, and the loop resumes after partial writes.
  while (written < sizeof kClear - 1) {
    const ssize_t n = ::write(STDOUT_FILENO, kClear + written, sizeof kClear - 1 - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_pipe = errno == EPIPE;
      break;
    }
    written += static_cast<size_t>(n);
  }
  // A zero timeout makes sigtimedwait take the pending SIGPIPE without waiting, retrying only on
  // EINTR.
  if (broken_pipe && !was_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The lambda gets the chosen alternative, while run_fixed_text needs the whole variant, so both
// are captured. Kinds without a case here, such as Describe or Begin, fall to run_fixed_text, and
// Invalid becomes a refusal.
DbResult<std::string> run_local(Shell& shell, Statement& statement) {
  return std::visit(
      [&shell, &statement](auto& s) -> DbResult<std::string> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, stmt::Insert>) return run_insert(shell, s);
        else if constexpr (std::is_same_v<T, stmt::Select>) return run_select(shell, s.select);
        else if constexpr (std::is_same_v<T, stmt::Update>) return run_update(shell, s);
        else if constexpr (std::is_same_v<T, stmt::Delete>) return run_delete(shell, s);
        else if constexpr (std::is_same_v<T, stmt::Search>) return run_search(shell, s);
        else if constexpr (std::is_same_v<T, stmt::Stats>) return run_stats(shell);
        else if constexpr (std::is_same_v<T, stmt::Backup>) return run_backup(shell, s);
        else if constexpr (std::is_same_v<T, stmt::RestoreBackup>) return run_restore_backup(shell, s);
        else if constexpr (std::is_same_v<T, stmt::CreateDatabase>) return run_create_database(shell, s);
        else if constexpr (std::is_same_v<T, stmt::Use>) return run_use(shell, s);
        else if constexpr (std::is_same_v<T, stmt::DropDatabase>) return run_drop_database(shell, s);
        else if constexpr (std::is_same_v<T, stmt::ShowDatabases>) return run_show_databases(shell);
        else if constexpr (std::is_same_v<T, stmt::CreateTable>) return run_create_table(shell, s);
        else if constexpr (std::is_same_v<T, stmt::ShowTables>) return run_show_tables(shell);
        else if constexpr (std::is_same_v<T, stmt::DropTable>) return run_drop_table(shell, s);
        else if constexpr (std::is_same_v<T, stmt::Verify>) return run_verify(shell);
        else if constexpr (std::is_same_v<T, stmt::Invalid>) return std::unexpected(refusal(s.message));
        else return run_fixed_text(statement);
      },
      statement);
}

}  // namespace

DbResult<std::string> execute_statement(Shell& shell, Statement statement) {
  if (std::holds_alternative<stmt::Connect>(statement) || std::holds_alternative<stmt::Disconnect>(statement) ||
      std::holds_alternative<stmt::Login>(statement)) {
    return run_connection_statement(shell, statement);
  }
  if (std::holds_alternative<stmt::Help>(statement)) return help_text();
  if (std::holds_alternative<stmt::Exit>(statement)) {
    shell.running = false;
    return std::string("Bye!");
  }
  if (std::holds_alternative<stmt::Clear>(statement)) {
    write_clear_screen();
    return std::string();
  }
  if (shell.remote) {
    // The session is moved out for the call, so while it runs shell.remote is null. Putting it
    // back overwrites anything the call stored there.
    std::unique_ptr<RemoteSession> session = std::move(shell.remote);
    auto result = session->execute(shell, std::move(statement));
    shell.remote = std::move(session);
    return result;
  }
  return run_local(shell, statement);
}

DbResult<std::string> run_statement(Shell& shell, std::string_view text) {
  std::string_view trimmed = util::trim_white_space(text);
  std::string_view source = text;
  // Comment markers are looked for only at the start of the trimmed text.
  if (trimmed.starts_with("--") || trimmed.starts_with("//")) {
    // Comment lines above a statement are skipped; a text of comments only does nothing.
    trimmed = skip_leading_comment_lines(trimmed);
    if (trimmed.empty()) return std::string();
    // Only comment-stripped text is lexed from the trimmed view; otherwise the untrimmed text goes
    // to the lexer.
    source = trimmed;
  }
  shell.statement_text = std::string(trimmed);
  const std::vector<Token> tokens = Lexer(source).tokenize();
  // Routed through execute_statement, so with a remote session the session receives this Invalid
  // statement.
  if (tokens.empty() || tokens.front().kind == TokenKind::End) {
    return execute_statement(shell, stmt::Invalid{"Empty command"});
  }
  auto statement = parse_statement(tokens);
  if (!statement) return std::unexpected(statement.error());
  return execute_statement(shell, std::move(*statement));
}

DbResult<std::string> run_statement_on(storage::Database& lent_database, const std::string& databases_dir,
                                       const std::string& current_database_name, std::string_view text,
                                       ReadScratch* scratch) {
  // Without a scratch argument, reads use the Shell's own_scratch, which lives only for this call.
  Shell shell(databases_dir);
  shell.lend_database(lent_database, current_database_name);
  if (scratch != nullptr) shell.scratch = scratch;
  return run_statement(shell, text);
}

}  // namespace norvane::cli
