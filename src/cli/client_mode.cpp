/*
 * Runs the statement language against a server. CONNECT, LOGIN and DISCONNECT change which
 * RemoteSession the Shell holds. While a session is held, each parsed statement goes through a
 * fresh RemoteExecution, which picks a handler by the statement's variant type. Most handlers send
 * a short text rebuilt from the parsed fields. Row and transaction statements instead send the
 * user's own text, cut by parsed_statement_text to exactly what was parsed. The server's
 * QueryResult becomes a message string or a DbError; USE sets the Shell's current_database, which
 * gates statements that need a database, and CONNECT clears it.
 */
#include "cli/client_mode.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "cli/commands.h"
#include "cli/lexer.h"
#include "cli/parser.h"
#include "cli/table_view.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/unicode.h"

namespace norvane::cli {

using storage::DbError;
using storage::DbResult;

namespace {

// Port used when the CONNECT address has no port piece, or its port piece is not a valid number.
constexpr uint16_t kDefaultPort = 6969;
constexpr std::string_view kNoDatabaseRemote = "No database selected. Use 'USE <database>;' first.";
// Shown as the inserted _id when the server's answer has no data, is not a JSON object, or has no
// string "_id" member.
constexpr std::string_view kDefaultIdText = "generated";
constexpr std::string_view kUnknownServerError = "Unknown server error";

// Wraps text in an ANSI colour and the reset code, for server answers shown with an icon instead
// of the success prefix.
std::string coloured(std::string_view colour, std::string_view text) {
  return std::string(colour) + std::string(text) + std::string(kReset);
}

// Decimal port with an optional leading "+": "+8080" gives 8080, while "", "-1", "80a" and "70000"
// give nothing. The bound is checked after each digit, so a long digit string stops at the first
// value above 65535 and the uint32_t never overflows.
std::optional<uint16_t> parse_port_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// Drops the parse error from util::parse_json, since callers only need to know whether the
// server's data is JSON.
std::optional<nlohmann::json> parse_response_json(std::string_view text) {
  auto value = util::parse_json(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Example: data {"_id":"abc"} gives "abc", while {"_id":5} or data that is not JSON gives
// "generated".
std::string response_record_id(const std::optional<std::string>& data) {
  if (!data) return std::string(kDefaultIdText);
  auto value = parse_response_json(*data);
  if (value && value->is_object()) {
    auto id = value->find("_id");
    if (id != value->end() && id->is_string()) return id->get<std::string>();
  }
  return std::string(kDefaultIdText);
}

// Byte offset of the code point at `line`:`column` (both from 1), as the lexer counts them.
size_t byte_offset_of(std::string_view text, uint64_t line, uint64_t column) {
  uint64_t current_line = 1;
  uint64_t current_column = 1;
  size_t pos = 0;
  // Counts a newline as the end of a line. If line:column is never reached, the whole text length
  // is returned, so a position past the end cuts nothing off.
  while (pos < text.size()) {
    if (current_line == line && current_column == column) return pos;
    const size_t start = pos;
    const char32_t cp = util::next_code_point(text, pos);
    // Forces one byte of progress if next_code_point did not advance, so the loop always ends.
    if (pos == start) ++pos;
    if (cp == U'\n') {
      ++current_line;
      current_column = 1;
    } else {
      ++current_column;
    }
  }
  return text.size();
}

// Compares only the first `count` tokens, by kind and value; line and column are not compared.
bool same_tokens(const std::vector<Token>& a, const std::vector<Token>& b, size_t count) {
  if (a.size() < count || b.size() < count) return false;
  for (size_t i = 0; i < count; ++i) {
    if (a[i].kind != b[i].kind || a[i].value != b[i].value) return false;
  }
  return true;
}

// Answer for the row statements. With no data it shows the server's rows_affected count. A JSON
// array becomes a row count and a table, or "No data found." when empty, and any other data is
// returned as received.
std::string rows_answer(const server::QueryResult& result) {
  if (!result.data) return success(std::to_string(result.rows_affected) + " row(s) affected.");
  auto value = parse_response_json(*result.data);
  if (value && value->is_array()) {
    if (value->empty()) return "No data found.";
    std::vector<nlohmann::json> records(value->begin(), value->end());
    return std::to_string(records.size()) + " row(s) returned.\n" + render_table(TableView::from_records(records));
  }
  return *result.data;
}

// Indents JSON listings by two spaces; data that is not JSON prints as "null".
std::string pretty_listing(const std::string& data) {
  auto value = parse_response_json(data);
  return value ? util::to_json_text(*value, 2) : std::string("null");
}

// Answers one statement for a RemoteClientSession. It holds only references to the Shell and the
// client, so it must not outlive the execute call that creates it.
class RemoteExecution {
 public:
  RemoteExecution(Shell& shell, server::RemoteClient& client) : shell_(shell), client_(client) {}

  DbResult<std::string> run(const Statement& statement) {
    // std::visit calls handle with the active alternative. An exact non-template overload wins
    // over the template catch-all, which takes every remaining type.
    return std::visit([this, &statement](const auto& s) { return handle(s, statement); }, statement);
  }

 private:
  // A transport failure becomes a query error. A server answer, even one with success false, is
  // returned for the caller to check.
  DbResult<server::QueryResult> send(std::string_view text) {
    auto result = client_.query(text);
    if (!result) return std::unexpected(DbError::query(result.error()));
    return std::move(*result);
  }

  // Checks the Shell's current_database name, which the USE handler sets here; the server's own
  // current database is not consulted.
  DbResult<void> require_database() const {
    if (!shell_.current_database) return std::unexpected(refusal(std::string(kNoDatabaseRemote)));
    return {};
  }

  // Server refusal carrying its error text, or an empty message when the server sent none.
  static DbError error_or_empty(const server::QueryResult& result) { return DbError::query(result.error.value_or("")); }

  // A statement sent as its own text, cut to exactly what was parsed.
  DbResult<server::QueryResult> forward(const Statement& statement) {
    // The text the Shell kept for this statement is cut to the parsed part; a failed cut becomes a
    // query error and nothing is sent.
    auto text = parsed_statement_text(shell_.statement_text.value_or(""), statement);
    if (!text) return std::unexpected(DbError::query(text.error()));
    return send(*text);
  }

  // A rebuilt text; `on_success` makes the message from the result.
  template <class OnSuccess>
  DbResult<std::string> rebuilt(bool needs_database, const std::string& text, OnSuccess on_success) {
    // The database check runs before sending, so a refused statement never reaches the server.
    if (needs_database) {
      if (auto ok = require_database(); !ok) return std::unexpected(ok.error());
    }
    auto result = send(text);
    if (!result) return std::unexpected(result.error());
    // A server answer with success false becomes an error even though the transport worked.
    if (!result->success) return std::unexpected(error_or_empty(*result));
    return on_success(*result);
  }

  DbResult<std::string> rows_statement(const Statement& statement) {
    // Row statements need a selected database and are sent as the user's own text, not rebuilt.
    if (auto ok = require_database(); !ok) return std::unexpected(ok.error());
    auto result = forward(statement);
    if (!result) return std::unexpected(result.error());
    if (!result->success) return std::unexpected(error_or_empty(*result));
    return rows_answer(*result);
  }

  DbResult<std::string> command_statement(const Statement& statement) {
    auto result = forward(statement);
    if (!result) return std::unexpected(result.error());
    // Unlike rebuilt statements, a refusal without text reads "Unknown server error". These
    // statements are not checked for a selected database.
    if (!result->success) return std::unexpected(DbError::query(result->error.value_or(std::string(kUnknownServerError))));
    // The server's data is returned raw, not parsed as JSON.
    if (result->data) return *result->data;
    return success("Command executed successfully.");
  }

  DbResult<std::string> listing(bool needs_database, const std::string& text, std::string_view none) {
    if (needs_database) {
      if (auto ok = require_database(); !ok) return std::unexpected(ok.error());
    }
    auto result = send(text);
    if (!result) return std::unexpected(result.error());
    // A listing whose answer has no data shows the caller's `none` text.
    if (!result->data) return std::string(none);
    return pretty_listing(*result->data);
  }

  // Builds a local report without sending a statement, timing one ping round trip. The count is
  // treated as nanoseconds: 2,500,000 shows as "Ping: 2.50ms".
  std::string stats() {
    std::string text = "📊 Server Statistics\n";
    for (int i = 0; i < 22; ++i) text += "═";
    text += "\nMode: REMOTE CLIENT\n";
    // Uses the client's record of the current database, not the Shell's current_database.
    if (client_.current_database()) text += "Current DB: " + *client_.current_database() + "\n";
    auto rtt = client_.ping();
    if (rtt) {
      text += fmt::format("Ping: {:.2f}ms\n", static_cast<double>(rtt->count()) / 1e9 * 1000.0);
    } else {
      text += "Ping: Failed (" + rtt.error() + ")\n";
    }
    return text;
  }

  // Only CREATE DATABASE and the parsed name travel; the success text is made locally and ignores
  // the answer's data.
  DbResult<std::string> handle(const stmt::CreateDatabase& s, const Statement&) {
    return rebuilt(false, "CREATE DATABASE " + s.name,
                   [&](const auto&) { return success("Database '" + s.name + "' created successfully."); });
  }
  DbResult<std::string> handle(const stmt::CreateRamDatabase& s, const Statement&) {
    // The server's data becomes the message, coloured and with an icon but without the success
    // prefix; missing data leaves only the icon.
    return rebuilt(false, "CREATE DB " + s.name + " ENGINE RAM",
                   [](const auto& r) { return coloured(kGreen, "⚡ " + r.data.value_or("")); });
  }
  DbResult<std::string> handle(const stmt::DropDatabase& s, const Statement&) {
    return rebuilt(false, "DROP DATABASE " + s.name,
                   [&](const auto&) { return success("Database '" + s.name + "' dropped."); });
  }
  DbResult<std::string> handle(const stmt::ShowDatabases&, const Statement&) {
    return listing(false, "SHOW DATABASES", "No databases found.");
  }
  DbResult<std::string> handle(const stmt::Snapshot& s, const Statement&) {
    return rebuilt(false, "SNAPSHOT " + s.name, [](const auto& r) { return coloured(kGreen, "📸 " + r.data.value_or("")); });
  }
  DbResult<std::string> handle(const stmt::Restore& s, const Statement&) {
    return rebuilt(false, "RESTORE " + s.name, [](const auto& r) { return coloured(kGreen, "🔄 " + r.data.value_or("")); });
  }
  DbResult<std::string> handle(const stmt::ShowMemory&, const Statement&) {
    return rebuilt(false, "SHOW MEMORY", [](const auto& r) { return coloured(kCyan, "📊 " + r.data.value_or("")); });
  }
  DbResult<std::string> handle(const stmt::CreateTable& s, const Statement&) {
    // Table statements need a database selected in the Shell before anything is sent.
    return rebuilt(true, "CREATE TABLE " + s.name, [&](const auto&) { return success("Table '" + s.name + "' created."); });
  }
  DbResult<std::string> handle(const stmt::DropTable& s, const Statement&) {
    return rebuilt(true, "DROP TABLE " + s.name, [&](const auto&) { return success("Table '" + s.name + "' dropped."); });
  }
  DbResult<std::string> handle(const stmt::ShowTables&, const Statement&) {
    return listing(true, "SHOW TABLES", "No tables found.");
  }
  DbResult<std::string> handle(const stmt::Insert& s, const Statement&) {
    // The record is written back out with to_json_text, so the server receives the parsed JSON
    // rather than the user's spelling of it.
    return rebuilt(true, "INSERT INTO " + s.table + " " + util::to_json_text(s.data),
                   [](const auto& r) { return success("Inserted with _id: '" + response_record_id(r.data) + "'"); });
  }
  DbResult<std::string> handle(const stmt::Use& s, const Statement&) {
    // The server is told first, and Shell state changes only if it accepted, so a failure leaves
    // the previous database current.
    if (auto used = client_.use_database(s.name); !used) return std::unexpected(DbError::connection(used.error()));
    shell_.current_database = s.name;
    return "✅ Now using database '" + s.name + "'.";
  }
  DbResult<std::string> handle(const stmt::Stats&, const Statement&) { return stats(); }
  DbResult<std::string> handle(const stmt::Invalid& s, const Statement&) {
    // A statement that failed to parse reaches the user as a query error with the parser's
    // message, and nothing is sent.
    return std::unexpected(DbError::query(s.message));
  }

  template <class T>
  DbResult<std::string> handle(const T&, const Statement& statement) {
    // Chosen at compile time: these types read or change rows, so they need a selected database.
    if constexpr (std::is_same_v<T, stmt::Select> || std::is_same_v<T, stmt::Update> ||
                  std::is_same_v<T, stmt::Delete> || std::is_same_v<T, stmt::Describe> ||
                  std::is_same_v<T, stmt::Search>) {
      return rows_statement(statement);
    } else if constexpr (std::is_same_v<T, stmt::Begin> || std::is_same_v<T, stmt::Commit> ||
                         std::is_same_v<T, stmt::Rollback> || std::is_same_v<T, stmt::RollbackTo> ||
                         std::is_same_v<T, stmt::History> || std::is_same_v<T, stmt::Diff> ||
                         std::is_same_v<T, stmt::Verify> || std::is_same_v<T, stmt::Backup> ||
                         std::is_same_v<T, stmt::RestoreBackup>) {
      // Transaction, history, integrity and backup statements go as the user's own text.
      return command_statement(statement);
    } else {
      // CONNECT, DISCONNECT, LOGIN, HELP, EXIT and CLEAR are answered by the Shell itself.
      return std::unexpected(DbError::query("This statement is not sent to the server"));
    }
  }

  Shell& shell_;
  server::RemoteClient& client_;
};

// Connects, and optionally logs in, before touching the Shell, so any failure leaves the previous
// session and local database in place.
DbResult<std::string> run_connect(Shell& shell, const stmt::Connect& connect, const server::ConnectOptions& base) {
  const server::ConnectOptions options = connect_options_for(connect, base);
  auto client = server::RemoteClient::connect(options);
  if (!client) return std::unexpected(DbError::connection(client.error()));
  std::string message = success("Connected to " + options.host + ":" + std::to_string(options.port));
  // Login runs only when both user and password were given; with only one of them the client
  // connects without logging in.
  if (connect.user && connect.password) {
    auto login = client->authenticate(*connect.user, *connect.password);
    if (!login) return std::unexpected(DbError::authentication("Auth request failed: " + login.error()));
    message += '\n';
    message += success("Logged in as '" + *connect.user + "'");
  }
  // Replaces any previous session, and no logout is sent for it here. Clearing the local database
  // and current name sends every later statement to the server and requires a fresh USE.
  shell.remote = std::make_unique<RemoteClientSession>(std::move(*client));
  shell.database.clear();
  shell.current_database.reset();
  return message;
}

DbResult<std::string> run_login(Shell& shell, const stmt::Login& login) {
  // The cast fails both when no session is held and when the held RemoteSession is another kind;
  // either way LOGIN is refused.
  auto* session = dynamic_cast<RemoteClientSession*>(shell.remote.get());
  if (!session) return std::unexpected(DbError::authentication("Not connected to a server. Use CONNECT first."));
  auto accepted = session->client().authenticate(login.user, login.password);
  if (!accepted) return std::unexpected(DbError::authentication("Auth request failed: " + accepted.error()));
  return success("Logged in as '" + login.user + "'");
}

std::string run_disconnect(Shell& shell) {
  // The session is moved out first, so shell.remote is empty even if logout fails. The logout
  // result is ignored, and the same message is returned when nothing was connected.
  std::unique_ptr<RemoteSession> session = std::move(shell.remote);
  if (auto* remote = dynamic_cast<RemoteClientSession*>(session.get())) (void)remote->client().logout();
  session.reset();
  return success("Disconnected from server.");
}

}  // namespace

server::ConnectOptions connect_options_for(const stmt::Connect& connect, server::ConnectOptions base) {
  const std::string address = connect.address.value_or("127.0.0.1:6969");
  std::vector<std::string_view> pieces;
  std::string_view rest = address;
  for (;;) {
    const size_t colon = rest.find(':');
    pieces.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // pieces always has at least one element, because the loop pushes before it can break.
  base.host = std::string(pieces[0]);
  base.port = pieces.size() > 1 ? parse_port_piece(pieces[1]).value_or(kDefaultPort) : kDefaultPort;
  base.ca_path = connect.ca_path;
  base.connect_timeout = std::chrono::seconds(10);
  base.read_timeout = std::chrono::seconds(30);
  base.write_timeout = std::chrono::seconds(30);
  base.tls = connect.tls;
  base.insecure = connect.insecure;
  return base;
}

// Lexes the trimmed text, finds the shortest token prefix that still parses to `statement`, and
// cuts the text where the next token starts. It then checks that the cut re-lexes to exactly that
// prefix.
std::expected<std::string, std::string> parsed_statement_text(std::string_view statement_text,
                                                              const Statement& statement) {
  const std::string_view text = util::trim_white_space(statement_text);
  const std::vector<Token> tokens = Lexer(text).tokenize();
  // The first `count` tokens make the statement when, closed by a ";", they still parse to
  // it. The ";" keeps the parser from completing a cut-off literal at the end of input.
  const auto parses_to_statement = [&](size_t count) {
    if (count == 0) return false;
    std::vector<Token> prefix(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(count));
    prefix.push_back(Token{TokenKind::Semicolon, std::monostate{}, 0, 0});
    prefix.push_back(Token{TokenKind::End, std::monostate{}, 0, 0});
    auto parsed = parse_statement(prefix);
    return parsed && *parsed == statement;
  };
  const std::string mismatch = "Statement text does not match the parsed statement";

  // The statement ends at the first ";" or earlier, where the parser stopped reading.
  size_t end = tokens.size() - 1;
  // The last token is never examined, so `end` stays at its index when the text has no ";".
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].kind == TokenKind::Semicolon) {
      end = i;
      break;
    }
  }
  // Example: "DROP TABLE t extra" has no ";", so `end` starts at the last token. If "DROP TABLE t
  // extra ;" parses to the statement, the loop below still shrinks `end` to 3, because "DROP TABLE
  // t ;" parses to it too, and "extra" is cut away.
  if (!parses_to_statement(end)) return std::unexpected(mismatch);
  while (end > 1 && parses_to_statement(end - 1)) --end;

  // Cuts the text where the first token after the statement starts, then removes blanks and any
  // ";". For example, "SELECT * FROM t; x" becomes "SELECT * FROM t".
  std::string_view cut = text.substr(0, byte_offset_of(text, tokens[end].line, tokens[end].column));
  cut = util::trim_white_space(cut);
  while (cut.ends_with(';')) cut = util::trim_white_space(cut.substr(0, cut.size() - 1));

  // What is sent must read back as exactly the statement's tokens and nothing more.
  const std::vector<Token> sent = Lexer(cut).tokenize();
  // `sent` must have exactly end + 1 tokens, one more than the statement's own, and match the
  // original token by token; a cut that lexes differently is refused rather than sent.
  if (sent.size() != end + 1 || !same_tokens(sent, tokens, end)) return std::unexpected(mismatch);
  return std::string(cut);
}

DbResult<std::string> RemoteClientSession::execute(Shell& shell, Statement statement) {
  // Creates a fresh RemoteExecution for each statement; it only borrows the Shell and this
  // session's client.
  return RemoteExecution(shell, client_).run(statement);
}

DbResult<std::string> run_connection_statement(Shell& shell, const Statement& statement,
                                               const server::ConnectOptions& base) {
  // Any statement other than CONNECT or LOGIN runs as DISCONNECT, so callers must pass only these
  // three.
  if (const auto* connect = std::get_if<stmt::Connect>(&statement)) return run_connect(shell, *connect, base);
  if (const auto* login = std::get_if<stmt::Login>(&statement)) return run_login(shell, *login);
  return run_disconnect(shell);
}

}  // namespace norvane::cli
