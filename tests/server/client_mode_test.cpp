// Client mode of the statement language against a local test server: CONNECT,
// LOGIN and DISCONNECT, the texts sent for each statement (rebuilt or cut to the parsed
// statement) and how the server's answers are rendered or refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>

#include "cli/client_mode.h"
#include "cli/lexer.h"
#include "cli/parser.h"
#include "cli/shell.h"
#include "server/known_hosts.h"
#include "temp_dir.h"
#include "test_server.h"
#include "util/atomic_file.h"

namespace norvane::cli {
namespace {

using server::testing::query_result_payload;
using server::testing::TestServer;
using storage::DbErrorKind;

// These two sequences wrap every coloured success message in the expected outputs below.
const std::string kGreen = "\x1b[32m";
const std::string kReset = "\x1b[0m";

// A server whose answers are looked up by the exact query text; every query is recorded.
struct ScriptedServer {
  // Maps the exact query text the client sends to the payload sent back.
  std::map<std::string, std::string> answers;
  // Every query in order of arrival, with the database it carried.
  std::vector<std::pair<std::string, std::optional<std::string>>> queries;  // text, database
  // Guards answers and queries, which both the test body and the server's handler lambda touch.
  std::mutex mutex;
  TestServer server{server::testing::well_behaved_server([this](const std::string& q, const auto& db) {
    std::lock_guard lock(mutex);
    queries.emplace_back(q, db);
    auto it = answers.find(q);
    // An unscripted query gets a failed payload with the error "unscripted", so a text sent in an
    // unexpected form shows up as a failure.
    return it != answers.end() ? it->second : query_result_payload(false, 0, std::nullopt, std::string("unscripted"));
  })};

  std::string address() const { return "'127.0.0.1:" + std::to_string(server.port()) + "'"; }
  void answer(const std::string& query, const std::string& payload) {
    std::lock_guard lock(mutex);
    answers[query] = payload;
  }
  std::optional<std::string> last_database() {
    std::lock_guard lock(mutex);
    // Calls back(), so at least one query must have reached the server.
    return queries.back().second;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [text, db] : queries) out.push_back(text);
    return out;
  }
};

// ok() builds a successful payload with optional data and an affected-row count. failed() builds
// an unsuccessful one with an optional error and data.
std::string ok(std::optional<std::string> data, uint64_t rows = 0) {
  return query_result_payload(true, rows, std::move(data), std::nullopt);
}
std::string failed(std::optional<std::string> error, std::optional<std::string> data = std::nullopt) {
  return query_result_payload(false, 0, std::move(data), std::move(error));
}

class ClientModeTest : public ::testing::Test {
 protected:
  // The default credentials log in as al. Passing " USER al" connects without a password, and so
  // without a login.
  void connect(const std::string& credentials = " USER al PASSWORD pw") {
    auto message = run_statement(shell, "CONNECT " + srv.address() + " NO_TLS" + credentials);
    ASSERT_TRUE(message) << message.error().to_string();
  }
  storage::DbResult<std::string> run(const std::string& text) { return run_statement(shell, text); }

  ScriptedServer srv;
  Shell shell{"."};
};

TEST(ClientModeAddress, HostAndPortFromConnectAddress) {
  struct Case {
    std::optional<std::string> address;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1", 6969}, {"10.1.2.3:7000", "10.1.2.3", 7000}, {"10.1.2.3", "10.1.2.3", 6969},
      {"h:abc", "h", 6969},              {"h:+", "h", 6969},                 {"h:+7000", "h", 7000},
      {"h:65536", "h", 6969},            {"h:65535", "h", 65535},            {"h:1:2", "h", 1},
      {":80", "", 80},                   {"h:-1", "h", 6969},
  };
  for (const Case& c : cases) {
    stmt::Connect connect;
    connect.address = c.address;
    const server::ConnectOptions options = connect_options_for(connect);
    EXPECT_EQ(options.host, c.host) << c.address.value_or("(none)");
    EXPECT_EQ(options.port, c.port) << c.address.value_or("(none)");
    // A Connect statement with nothing set asks for TLS and a 30 second read timeout.
    EXPECT_TRUE(options.tls);
    EXPECT_EQ(options.read_timeout, std::chrono::seconds(30));
  }
}

TEST(ClientModeForwardedText, OnlyTheParsedStatementIsSent) {
  struct Case {
    std::string typed;
    Statement statement;
    std::string sent;
  };
  SelectStatement select_t;
  select_t.columns = {"*"};
  select_t.table = "t";
  // Only the text the parser consumed is sent. Trailing semicolons and anything after them, or
  // words the parser ignored, are cut off. A trailing "--" comment is kept, and leading spaces are
  // dropped.
  const Case cases[] = {
      {"SELECT * FROM t ;;", stmt::Select{select_t}, "SELECT * FROM t"},
      {"SELECT * FROM t; DROP DATABASE prod", stmt::Select{select_t}, "SELECT * FROM t"},
      {"SELECT * FROM t DROP DATABASE prod", stmt::Select{select_t}, "SELECT * FROM t"},
      {"BEGIN; DELETE FROM t", stmt::Begin{}, "BEGIN"},
      {"  SELECT * FROM t -- note", stmt::Select{select_t}, "SELECT * FROM t -- note"},
  };
  for (const Case& c : cases) {
    auto sent = parsed_statement_text(c.typed, c.statement);
    ASSERT_TRUE(sent) << c.typed << ": " << sent.error();
    EXPECT_EQ(*sent, c.sent) << c.typed;
  }
  const Statement insert = stmt::Insert{"t", nlohmann::json{{"a", "x;y"}}};
  // A semicolon inside a quoted literal does not end the statement.
  auto with_semicolon_inside = parsed_statement_text("INSERT INTO t {a: 'x;y'}; DROP TABLE t", insert);
  ASSERT_TRUE(with_semicolon_inside);
  EXPECT_EQ(*with_semicolon_inside, "INSERT INTO t {a: 'x;y'}");

  // A literal the parser completes at the end of input is refused rather than sent cut off.
  const Statement update = stmt::Update{"t", nlohmann::json{{"n", 3.0}}, std::nullopt};
  EXPECT_FALSE(parsed_statement_text("UPDATE t SET {n: 3", update));
  // Typed text that does not match the parsed statement, and empty text, are refused.
  EXPECT_FALSE(parsed_statement_text("SELECT * FROM other", stmt::Select{select_t}));
  EXPECT_FALSE(parsed_statement_text("", stmt::Begin{}));
}

TEST_F(ClientModeTest, ConnectLogsInAndReplacesLocalState) {
  shell.current_database = "local";
  auto message = run("CONNECT " + srv.address() + " NO_TLS USER al PASSWORD pw");
  ASSERT_TRUE(message) << message.error().to_string();
  // One message covers both steps, the connection line and then the login line. The local
  // current_database is cleared afterwards.
  EXPECT_EQ(*message, kGreen + "✅ Connected to 127.0.0.1:" + std::to_string(srv.server.port()) + kReset + "\n" +
                          kGreen + "✅ Logged in as 'al'" + kReset);
  EXPECT_TRUE(shell.remote);
  EXPECT_FALSE(shell.current_database);
}

TEST_F(ClientModeTest, FailedConnectOrLoginChangesNothing) {
  connect();
  srv.answer("USE shop", ok(std::nullopt));
  ASSERT_TRUE(run("USE shop"));
  // The session is remembered so the test can check that the failed connects below leave it in
  // place.
  RemoteSession* before = shell.remote.get();

  // A host name rather than a numeric address is refused as a Connection error before any connect
  // is tried.
  auto by_name = run("CONNECT 'localhost:1' NO_TLS");
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error().kind(), DbErrorKind::Connection);
  EXPECT_TRUE(by_name.error().message().starts_with("Invalid address: "));

  // This server answers every frame with a refused auth response whose reason is "nope".
  TestServer denying([](const server::testing::ReceivedFrame&) -> std::optional<std::string> {
    return server::testing::reply_frame(0x02, server::testing::auth_response_payload(false, std::nullopt, "nope"));
  });
  auto denied = run("CONNECT '127.0.0.1:" + std::to_string(denying.port()) + "' NO_TLS USER al PASSWORD bad");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), DbErrorKind::Authentication);
  EXPECT_EQ(denied.error().message(), "Auth request failed: nope");
  // After both failures the earlier session and the database chosen with USE are unchanged.
  EXPECT_EQ(shell.remote.get(), before);
  EXPECT_EQ(shell.current_database, "shop");
}

TEST_F(ClientModeTest, ConnectWithoutPasswordDoesNotLogIn) {
  connect(" USER al");
  struct Case {
    std::string statement;
    DbErrorKind kind;
    std::string message;
  };
  // Without a login these statements fail on the client, and the expected kinds differ by
  // statement. SELECT fails first for having no database selected. The unknown statement's message
  // is not checked.
  const Case cases[] = {
      {"SHOW DATABASES", DbErrorKind::Query, "Not authenticated"},
      {"USE shop", DbErrorKind::Connection, "Not authenticated"},
      {"SELECT * FROM t", DbErrorKind::Corrupted, "No database selected. Use 'USE <database>;' first."},
      {"FROBNICATE", DbErrorKind::Query, ""},
  };
  for (const Case& c : cases) {
    auto result = run(c.statement);
    ASSERT_FALSE(result) << c.statement;
    EXPECT_EQ(result.error().kind(), c.kind) << c.statement;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message(), c.message) << c.statement;
    }
  }
  // None of the refused statements reached the server.
  EXPECT_TRUE(srv.texts().empty());
  auto stats = run("STATS");
  ASSERT_TRUE(stats);
  EXPECT_TRUE(stats->starts_with("📊 Server Statistics\n"));
  // With no database selected the report shows a Mode line before the ping, and it ends with the
  // ping time in ms.
  EXPECT_NE(stats->find("Mode: REMOTE CLIENT\nPing: "), std::string::npos) << *stats;
  EXPECT_TRUE(stats->ends_with("ms\n")) << *stats;
}

TEST_F(ClientModeTest, RebuiltStatementsAndTheirAnswers) {
  connect();
  srv.answer("USE shop", ok(std::nullopt));
  ASSERT_TRUE(run("USE shop"));
  // Answers are keyed by the text the client rebuilds from the parsed statement, not by the typed
  // text. The typed CREATE TABLE with a schema goes out as "CREATE TABLE users". The INSERT
  // document goes out as compact JSON with keys in sorted order and 30 written as 30.0.
  for (const auto& [query, payload] : std::map<std::string, std::string>{
      {"CREATE DATABASE d", ok(std::nullopt)},
      {"CREATE DB r ENGINE RAM", ok("ram ready")},
      {"DROP DATABASE d", ok(std::nullopt)},
      {"SHOW DATABASES", failed(std::nullopt, R"(["a","b"])")},
      {"SNAPSHOT r", ok("saved")},
      {"RESTORE r", ok(std::nullopt)},
      {"SHOW MEMORY", ok("12 MB")},
      {"CREATE TABLE users", ok(std::nullopt)},
      {"DROP TABLE users", failed(std::nullopt)},
      {"SHOW TABLES", ok("not json")},
      {R"(INSERT INTO users {"age":30.0,"name":"Al"})", ok(R"({"_id":"users_7"})")},
      {R"(INSERT INTO other {"a":true})", ok("[1]")},
  }) {
    srv.answer(query, payload);
  }
  struct Case {
    std::string statement;
    std::string answer;  // or the Query error message when `fails`
    bool fails = false;
  };
  // SHOW DATABASES pretty-prints the payload data even though that payload is marked failed. SHOW
  // TABLES with unparseable data renders "null". A failed DROP TABLE without an error text becomes
  // a Query error with an empty message. INSERT reads _id from the object data; for any other data
  // it shows 'generated'.
  const Case cases[] = {
      {"CREATE DATABASE d", kGreen + "✅ Database 'd' created successfully." + kReset},
      {"CREATE DB r ENGINE RAM", kGreen + "⚡ ram ready" + kReset},
      {"DROP DATABASE d", kGreen + "✅ Database 'd' dropped." + kReset},
      {"SHOW DATABASES", "[\n  \"a\",\n  \"b\"\n]"},
      {"SNAPSHOT r", kGreen + "📸 saved" + kReset},
      {"RESTORE r", kGreen + "🔄 " + kReset},
      {"SHOW MEMORY", "\x1b[36m📊 12 MB" + kReset},
      {"CREATE TABLE users FROM {id: 'INT'}", kGreen + "✅ Table 'users' created." + kReset},
      {"DROP TABLE users", "", true},
      {"SHOW TABLES", "null"},
      {R"(INSERT INTO users {"name": "Al", "age": 30})", kGreen + "✅ Inserted with _id: 'users_7'" + kReset},
      {R"(INSERT INTO other {"a": true})", kGreen + "✅ Inserted with _id: 'generated'" + kReset},
  };
  for (const Case& c : cases) {
    auto result = run(c.statement);
    if (c.fails) {
      ASSERT_FALSE(result) << c.statement;
      EXPECT_EQ(result.error().kind(), DbErrorKind::Query) << c.statement;
      EXPECT_EQ(result.error().message(), c.answer) << c.statement;
    } else {
      ASSERT_TRUE(result) << c.statement << ": " << result.error().to_string();
      EXPECT_EQ(*result, c.answer) << c.statement;
    }
  }
  const auto texts = srv.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "CREATE TABLE users"), texts.end());
  // Every query after USE carries the chosen database.
  EXPECT_EQ(srv.last_database(), "shop") << "queries carry the current database";
}

TEST_F(ClientModeTest, ForwardedStatementsAndTheirAnswers) {
  connect();
  srv.answer("USE shop", ok(std::nullopt));
  ASSERT_TRUE(run("USE shop"));
  for (const auto& [query, payload] : std::map<std::string, std::string>{
      {"SELECT * FROM t", ok(R"([{"_id":"t_1","n":1},{"_id":"t_2","n":2}])")},
      {"SELECT * FROM empty", ok("[]")},
      {"SELECT * FROM msg", ok("\"just text\"")},
      {"UPDATE t SET {\"n\": 3}", ok(std::nullopt, 2)},
      {"DELETE FROM gone", failed(std::nullopt)},
      {"BEGIN", failed(std::nullopt)},
      {"COMMIT", ok(std::nullopt)},
      {"VERIFY", ok("all good")},
  }) {
    srv.answer(query, payload);
  }
  // Only "SELECT * FROM t" goes out. The DROP DATABASE typed after the semicolons is checked at
  // the end never to reach the server.
  auto rows = run("SELECT * FROM t;; DROP DATABASE shop");
  ASSERT_TRUE(rows) << rows.error().to_string();
  EXPECT_TRUE(rows->starts_with("2 row(s) returned.\n")) << *rows;
  EXPECT_NE(rows->find("t_2"), std::string::npos);
  // An empty array renders as "No data found.". A JSON value that is not an array is echoed as it
  // is.
  EXPECT_EQ(run("SELECT * FROM empty").value_or("?"), "No data found.");
  EXPECT_EQ(run("SELECT * FROM msg").value_or("?"), "\"just text\"");
  auto updated = run("UPDATE t SET {\"n\": 3};");
  ASSERT_TRUE(updated) << updated.error().to_string();
  // The row count from the payload is reported as rows affected.
  EXPECT_EQ(*updated, kGreen + "✅ 2 row(s) affected." + kReset);
  EXPECT_EQ(run("DELETE FROM gone").error().message(), "");
  // A failure without an error text gives an empty message for DELETE but "Unknown server error"
  // for BEGIN.
  EXPECT_EQ(run("BEGIN").error().message(), "Unknown server error");
  EXPECT_EQ(run("COMMIT").value_or("?"), kGreen + "✅ Command executed successfully." + kReset);
  EXPECT_EQ(run("VERIFY").value_or("?"), "all good");

  const auto texts = srv.texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "DROP DATABASE shop"), 0);
  // texts[0] is the "USE shop" sent above, so the SELECT is the second text.
  EXPECT_EQ(texts[1], "SELECT * FROM t");
}

TEST_F(ClientModeTest, UseStatsLoginAndDisconnect) {
  connect();
  srv.answer("USE shop", ok(std::nullopt));
  srv.answer("USE nowhere", failed("no such database"));
  // A successful USE reports without the colour codes. A failed USE is a Connection error carrying
  // the server's message, and the earlier database stays selected.
  EXPECT_EQ(run("USE shop").value_or("?"), "✅ Now using database 'shop'.");
  auto missing = run("USE nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DbErrorKind::Connection);
  EXPECT_EQ(missing.error().message(), "no such database");
  EXPECT_EQ(shell.current_database, "shop");

  auto stats = run("STATS");
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->find("Current DB: shop\nPing: "), std::string::npos) << *stats;

  // LOGIN on an open connection logs in again as the new user.
  EXPECT_EQ(run("LOGIN bo secret").value_or("?"), kGreen + "✅ Logged in as 'bo'" + kReset);
  EXPECT_EQ(run("HELP").has_value(), true) << "HELP stays local";

  EXPECT_EQ(run("DISCONNECT").value_or("?"), kGreen + "✅ Disconnected from server." + kReset);
  EXPECT_FALSE(shell.remote);
  // DISCONNECT drops the session but keeps current_database. A second DISCONNECT with no session
  // still reports success.
  EXPECT_EQ(shell.current_database, "shop");
  EXPECT_EQ(run("DISCONNECT").value_or("?"), kGreen + "✅ Disconnected from server." + kReset);
  auto login = run("LOGIN bo secret");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().kind(), DbErrorKind::Authentication);
  // Once disconnected, LOGIN is refused as an Authentication error.
  EXPECT_EQ(login.error().message(), "Not connected to a server. Use CONNECT first.");
}

TEST(ClientModeTls, ConnectAnswersOnlyAfterTheCertificateIsAccepted) {
  server::testing::TempDir dir;
  server::ConnectOptions base;
  base.known_hosts_path = dir.file("known_hosts");
  std::ostringstream notices;
  base.notices = &notices;
  TestServer server(server::testing::well_behaved_server([](const std::string&, const auto&) { return ok(""); }),
                    server::testing::make_server_certificate("127.0.0.1", nullptr), 2);
  const std::string address = "'127.0.0.1:" + std::to_string(server.port()) + "'";
  // Parses the typed text and runs it through run_connection_statement with the base options. That
  // keeps the known-hosts file and the notices stream inside the test's temporary directory and
  // stream.
  const auto connect = [&](Shell& shell, const std::string& text) {
    auto statement = parse_statement(Lexer(text).tokenize());
    return run_connection_statement(shell, *statement, base);
  };

  Shell first{"."};
  // The first INSECURE connect accepts the server's certificate and pins it, as the notice shows.
  auto pinned = connect(first, "CONNECT " + address + " INSECURE USER al PASSWORD pw");
  ASSERT_TRUE(pinned) << pinned.error().to_string();
  EXPECT_TRUE(pinned->starts_with(kGreen + "✅ Connected to 127.0.0.1:"));
  EXPECT_NE(notices.str().find("TOFU: Pinned server certificate"), std::string::npos);
  first.remote.reset();

  // The same server now presents a certificate other than the pinned one.
  ASSERT_TRUE(util::write_file_atomic(base.known_hosts_path, server::pin_key("127.0.0.1", server.port()) + " " +
                                                                 server::certificate_fingerprint({}) + "\n"));
  Shell second{"."};
  second.current_database = "kept";
  // A plain CONNECT fails during the TLS handshake on the mismatch. It leaves the second shell
  // with no session and its database untouched.
  auto refused = connect(second, "CONNECT " + address);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), DbErrorKind::Connection);
  EXPECT_EQ(refused.error().message(), "TLS handshake failed: Certificate fingerprint mismatch (TOFU)");
  EXPECT_FALSE(second.remote);
  EXPECT_EQ(second.current_database, "kept");
}

}  // namespace
}  // namespace norvane::cli
