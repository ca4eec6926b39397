/*
 * Tests parse_statement, which turns a token list into one Statement variant. A recognized command
 * becomes its stmt alternative, and an unknown or malformed command becomes stmt::Invalid carrying
 * a user-facing message. Malformed WHERE clauses and literals instead fail as a DbError of kind
 * Corrupted. The helpers lex the text and build the expected SELECT statements and WHERE clauses
 * field by field. Cases cover fixed commands, CONNECT options, INSERT, UPDATE and DELETE, SELECT
 * clauses, WHERE operators through parse_where, and the exact message for each kind of failure.
 */
#include "cli/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::cli {
namespace {

using storage::DbErrorKind;
using storage::DbResult;
using nlohmann::json;

// Returns the raw DbResult so error tests can check its kind and message.
DbResult<Statement> parse(std::string_view text) { return parse_statement(Lexer(text).tokenize()); }

// Records a failed parse as a test failure and returns a placeholder Invalid statement, so the
// comparison that follows still runs and reports the mismatch.
Statement parsed(std::string_view text) {
  auto statement = parse(text);
  EXPECT_TRUE(statement.has_value()) << text << ": " << (statement ? "" : statement.error().to_string());
  return statement ? *statement : Statement{stmt::Invalid{"<parse failed>"}};
}

Statement select_of(SelectStatement select) { return stmt::Select{std::move(select)}; }

// Sets only the columns and table; every other clause stays at its default, as for a SELECT that
// has none.
SelectStatement from(std::vector<std::string> columns, std::string table) {
  SelectStatement select;
  select.columns = std::move(columns);
  select.table = std::move(table);
  return select;
}

// Connectors join neighbouring conditions in order, so there is one fewer of them than conditions,
// and a single condition needs none.
WhereClause where(std::vector<Condition> conditions, std::vector<LogicalOp> connectors = {}) {
  return {std::move(conditions), std::move(connectors)};
}

struct ParseCase {
  const char* text;
  Statement expected;
};

TEST(ParserTest, DatabaseTableAndFixedStatements) {
  // Keywords are read whatever their case. Only ENGINE RAM or a bare RAM makes a RAM database;
  // ENGINE DISK or a missing engine word gives an ordinary one. Template names are upper-cased
  // with full case mapping, so straße becomes STRASSE. Only the first statement is read, which is
  // why "USE a; SELECT * FROM t" yields just Use.
  const ParseCase cases[] = {
      {"CREATE DB shop;", stmt::CreateDatabase{"shop"}},
      {"create database cache ram", stmt::CreateRamDatabase{"cache"}},
      {"CREATE DB cache ENGINE RAM", stmt::CreateRamDatabase{"cache"}},
      {"CREATE DB cache ENGINE DISK", stmt::CreateDatabase{"cache"}},
      {"CREATE DB cache ENGINE", stmt::CreateDatabase{"cache"}},
      {"CREATE TABLE posts FROM TEMPLATE blog", stmt::CreateTable{"posts", std::nullopt, "BLOG"}},
      {"CREATE TB posts FROM TEMPLATE stra\xC3\x9F" "e", stmt::CreateTable{"posts", std::nullopt, "STRASSE"}},
      {"CREATE TABLE t", stmt::CreateTable{"t", std::nullopt, std::nullopt}},
      {"CREATE TABLE t FROM {a: 'INT'}",
       stmt::CreateTable{"t", std::vector<ColumnDef>{{"a", ColumnType::integer(), {}}}, std::nullopt}},
      {"CREATE TB t {}", stmt::CreateTable{"t", std::vector<ColumnDef>{}, std::nullopt}},
      {"DROP DB shop", stmt::DropDatabase{"shop"}},
      {"DROP TABLE Users", stmt::DropTable{"Users"}},
      {"USE a; SELECT * FROM t", stmt::Use{"a"}},
      {"SHOW DATABASES", stmt::ShowDatabases{}},
      {"show db", stmt::ShowDatabases{}},
      {"SHOW TABLE", stmt::ShowTables{}},
      {"SHOW memory", stmt::ShowMemory{}},
      {"HISTORY", stmt::History{std::nullopt}},
      {"HISTORY users", stmt::History{"users"}},
      {"HISTORY 'users'", stmt::History{std::nullopt}},
      {"ROLLBACK;", stmt::Rollback{}},
      {"ROLLBACK", stmt::Rollback{}},
      {"ROLLBACK TO c_abc123", stmt::RollbackTo{"c_abc123"}},
      {"ROLLBACK c_abc123", stmt::RollbackTo{"c_abc123"}},
      {"BEGIN", stmt::Begin{}},
      {"COMMIT;", stmt::Commit{}},
      {"VERIFY", stmt::Verify{}},
      {"DIFF a b", stmt::Diff{"a", "b"}},
      {"SEARCH 'red apples'", stmt::Search{"red apples"}},
      {"SEARCH users CONTAINS 'x'", stmt::Search{"users"}},
      {"describe users", stmt::Describe{"users"}},
      {"DESC users", stmt::Describe{"users"}},
      {"SNAPSHOT cache", stmt::Snapshot{"cache"}},
      {"RESTORE cache", stmt::Restore{"cache"}},
      {"help", stmt::Help{}},
      {"Quit", stmt::Exit{}},
      {"EXIT", stmt::Exit{}},
      {"cls", stmt::Clear{}},
      {"CLEAR", stmt::Clear{}},
      {"STATS", stmt::Stats{}},
      {"DISCONNECT", stmt::Disconnect{}},
      {"LOGIN admin secret", stmt::Login{"admin", "secret"}},
      {"LOGIN admin 's p'", stmt::Login{"admin", "s p"}},
      {".backup 'b.json'", stmt::Backup{"b.json"}},
      {".BACKUP backup.json", stmt::Backup{"backup"}},
      {".restore 'b.json'", stmt::RestoreBackup{"b.json"}},
      {".help", stmt::Help{}},
      {".quit", stmt::Exit{}},
      {".cls", stmt::Clear{}},
      {".stats", stmt::Stats{}},
  };
  // Among the cases above, a quoted table after HISTORY is ignored, and SEARCH keeps only its
  // first word or string. An unquoted .BACKUP path ends at its first dot, so backup.json becomes
  // backup.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text), c.expected);
  }
}

TEST(ParserTest, StatementKindNumbersFollowTheVariantOrder) {
  // index() is the position in the Statement variant, so these numbers pin the order of its
  // alternatives. Invalid, produced here by "42", sits at 33.
  EXPECT_EQ(parsed("CREATE DB a").index(), 0u);
  EXPECT_EQ(parsed("SHOW MEMORY").index(), 7u);
  EXPECT_EQ(parsed("CONNECT").index(), 8u);
  EXPECT_EQ(parsed("INSERT t {}").index(), 15u);
  EXPECT_EQ(parsed("SELECT * FROM t").index(), 16u);
  EXPECT_EQ(parsed("ROLLBACK TO x").index(), 23u);
  EXPECT_EQ(parsed(".restore 'x'").index(), 32u);
  EXPECT_EQ(parsed("42").index(), 33u);
}

TEST(ParserTest, ConnectOptions) {
  using C = stmt::Connect;
  const ParseCase cases[] = {
      {"CONNECT", C{}},
      {"connect '10.0.0.5:7000' user admin no_tls", C{"10.0.0.5:7000", std::nullopt, "admin", std::nullopt, false, false}},
      {"CONNECT PASSWORD 'pw'", C{"PASSWORD", std::nullopt, std::nullopt, std::nullopt, true, false}},
      {"CONNECT 'h:1' PASSWORD 'pw'", C{"h:1", std::nullopt, std::nullopt, "pw", true, false}},
      {"CONNECT TLS", C{"TLS", std::nullopt, std::nullopt, std::nullopt, true, false}},
      {"CONNECT 'h' CA 'ca.pem' INSECURE PLAINTEXT TLS", C{"h", "ca.pem", std::nullopt, std::nullopt, true, true}},
      // An option whose value is missing is taken alone; an unknown word ends the options.
      {"CONNECT 'h' USER 'quoted' insecure", C{"h", std::nullopt, std::nullopt, std::nullopt, true, false}},
      {"CONNECT 'h' USER PASSWORD pw", C{"h", std::nullopt, "PASSWORD", std::nullopt, true, false}},
      {"CONNECT 'h' BOGUS INSECURE", C{"h", std::nullopt, std::nullopt, std::nullopt, true, false}},
      {"CONNECT 127.0.0.1:6969 INSECURE", C{}},
      {"CONNECT 'h' user a user b", C{"h", std::nullopt, "b", std::nullopt, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text), c.expected);
  }
}

TEST(ParserTest, InsertAndUpdateCarryTheirObject) {
  // INTO is optional, anything after the first ; is ignored, and numbers arrive as doubles, with
  // -3 negated into -3.0. The broken second statement in the last case is never read.
  EXPECT_EQ(parsed("INSERT users {name: 'Ann'}"), Statement(stmt::Insert{"users", json{{"name", "Ann"}}}));
  EXPECT_EQ(parsed("INSERT INTO users {age: -3}; ignored"), Statement(stmt::Insert{"users", json{{"age", -3.0}}}));
  EXPECT_EQ(parsed("UPDATE t SET {a: 1}"), Statement(stmt::Update{"t", json{{"a", 1.0}}, std::nullopt}));
  EXPECT_EQ(parsed("UPDATE t SET {a: 1} WHERE id = 'x';"),
            Statement(stmt::Update{"t", json{{"a", 1.0}}, where({{"id", CompareOp::Equal, "x"}})}));
  EXPECT_EQ(parsed("DELETE t WHERE id = 'users_3'"),
            Statement(stmt::Delete{"t", where({{"id", CompareOp::Equal, "users_3"}})}));
  EXPECT_EQ(parsed("DELETE FROM t"), Statement(stmt::Delete{"t", std::nullopt}));
  EXPECT_EQ(parsed("DELETE FROM t; DELETE FROM u WHERE"), Statement(stmt::Delete{"t", std::nullopt}));
}

TEST(ParserTest, SelectClauses) {
  SelectStatement with_join = from({"*"}, "u");
  // JoinClause holds the joined table, then the left and right column names from ON.
  with_join.join = JoinClause{"o", "id", "user_id"};

  SelectStatement broken_join = from({"*"}, "u");  // stops at the dot: no join, no limit

  SelectStatement three_conditions = from({"*"}, "t");
  three_conditions.where_clause = where(
      {{"a", CompareOp::Equal, 1.0}, {"b", CompareOp::Greater, 2.0}, {"c", CompareOp::Contains, "x"}},
      {LogicalOp::And, LogicalOp::Or});

  SelectStatement ordered = from({"*"}, "t");
  // true marks descending order, as DESC gives; ASC and no direction give false.
  ordered.order_by = OrderBy{"age", true};
  ordered.limit = 10;

  SelectStatement ascending = from({"*"}, "t");
  ascending.order_by = OrderBy{"age", false};
  ascending.limit = 2;

  SelectStatement limited = from({"*"}, "t");
  limited.limit = 5;

  SelectStatement huge_limit = from({"*"}, "t");
  huge_limit.limit = UINT64_MAX;

  SelectStatement everything = from({"name", "COUNT(*)"}, "u");
  everything.join = JoinClause{"o", "id", "uid"};
  everything.where_clause = where({{"age", CompareOp::GreaterEqual, -1.5}, {"n", CompareOp::NotEqual, nullptr}},
                                  {LogicalOp::Or});
  everything.order_by = OrderBy{"name", false};
  everything.limit = 3;

  // Columns may be split by commas or blanks, stray commas are skipped, and an empty list is kept.
  // LIMIT takes the whole part of a number, so 10.9 gives 10, and a value above the 64-bit range
  // saturates to UINT64_MAX. ORDER without BY, LIMIT without a number, or a clause out of place
  // stops reading without error, so what follows, such as WHERE after LIMIT, is dropped.
  const ParseCase cases[] = {
      {"SELECT * FROM t;", select_of(from({"*"}, "t"))},
      {"SELECT a, b c FROM t", select_of(from({"a", "b", "c"}, "t"))},
      {"SELECT ,, a FROM t", select_of(from({"a"}, "t"))},
      {"SELECT FROM t", select_of(from({}, "t"))},
      {"SELECT count(*), SUM(age) FROM t", select_of(from({"count(*)", "SUM(age)"}, "t"))},
      {"SELECT * FROM u JOIN o ON id = user_id", select_of(with_join)},
      {"SELECT * FROM u JOIN o ON u.id = o.uid LIMIT 2", select_of(broken_join)},
      {"SELECT * FROM t WHERE a = 1 AND b > 2 OR c CONTAINS 'x'", select_of(three_conditions)},
      {"SELECT * FROM t ORDER BY age desc LIMIT 10.9", select_of(ordered)},
      {"SELECT * FROM t order by age ASC limit 2", select_of(ascending)},
      {"SELECT * FROM t ORDER age LIMIT 3", select_of(from({"*"}, "t"))},
      {"SELECT * FROM t LIMIT 'x'", select_of(from({"*"}, "t"))},
      {"SELECT * FROM t LIMIT 5 WHERE a = 1", select_of(limited)},
      {"SELECT * FROM t LIMIT 99999999999999999999999", select_of(huge_limit)},
      {"SELECT name COUNT(*) FROM u JOIN o ON id = uid WHERE age >= -1.5 OR n != NULL ORDER BY name LIMIT 3",
       select_of(everything)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text), c.expected);
  }
}

TEST(ParserTest, WhereOperatorsAndLiterals) {
  // parse_where is called without the WHERE keyword and must leave pos on End, showing that the
  // whole condition was consumed. Number literals become doubles, and TRUE, NULL, arrays and
  // objects are read as JSON literals.
  const std::pair<const char*, Condition> cases[] = {
      {"a = 1", {"a", CompareOp::Equal, 1.0}},
      {"a != 'x'", {"a", CompareOp::NotEqual, "x"}},
      {"a < -2", {"a", CompareOp::Less, -2.0}},
      {"a > TRUE", {"a", CompareOp::Greater, true}},
      {"a <= NULL", {"a", CompareOp::LessEqual, nullptr}},
      {"a >= [1]", {"a", CompareOp::GreaterEqual, json::array({1.0})}},
      {"a CONTAINS {b: FALSE}", {"a", CompareOp::Contains, json{{"b", false}}}},
  };
  for (const auto& [text, condition] : cases) {
    SCOPED_TRACE(text);
    const auto tokens = Lexer(text).tokenize();
    size_t pos = 0;
    const auto clause = parse_where(tokens, pos);
    ASSERT_TRUE(clause.has_value());
    EXPECT_EQ(*clause, where({condition}));
    EXPECT_EQ(tokens[pos].kind, TokenKind::End);
  }
}

TEST(ParserTest, InvalidStatementMessages) {
  // These parse successfully into stmt::Invalid rather than failing. Names must be bare words, so
  // a quoted or numeric name is refused. An unknown first word close to a command gets a
  // suggestion, as selct gets SELECT. A distant word gets the HELP hint quoting it. A first token
  // that is not a plain word, or a keyword that starts no command, gets the unquoted message.
  const std::pair<const char*, const char*> cases[] = {
      {"CREATE DATABASES x", "Expected DB or TB after CREATE"},
      {"CREATE", "Expected DB or TB after CREATE"},
      {"CREATE DB", "Expected database name"},
      {"CREATE DB 'x'", "Expected database name"},
      {"CREATE TABLE 5", "Expected table name"},
      {"DROP TABLES t", "Expected DB or TB after DROP"},
      {"DROP DB", "Expected database name"},
      {"DROP TB ;", "Expected table name"},
      {"USE", "Expected database name"},
      {"USE table", "Expected database name"},
      {"SHOW CONSTRAINTS t", "Expected DATABASES, DB, TABLES, TB, or MEMORY"},
      {"INSERT INTO", "Expected table name after INSERT INTO"},
      {"INSERT {a: 1}", "Expected table name after INSERT INTO"},
      {"INSERT INTO users name", "Expected {data} after table name"},
      {"UPDATE", "Expected table name"},
      {"UPDATE t {a: 1}", "Expected SET"},
      {"UPDATE t SET a = 1", "Expected {data}"},
      {"DELETE FROM", "Expected table name"},
      {"SELECT COUNT(1) FROM t", "Expected FROM"},
      {"SELECT * t", "Expected FROM"},
      {"SELECT a", "Expected FROM"},
      {"SELECT SUM(age FROM t", "Expected FROM"},
      {"SELECT * FROM", "Expected table name"},
      {"SELECT * FROM 'x'", "Expected table name"},
      {"ROLLBACK TO;", "Expected commit ID"},
      {"ROLLBACK 'c1'", "Expected commit ID"},
      {"ROLLBACK 5", "Expected commit ID"},
      {"DIFF a", "Expected two commit IDs"},
      {"SEARCH", "Expected search query after SEARCH"},
      {"SEARCH 5", "Expected search query after SEARCH"},
      {"LOGIN", "Expected username"},
      {"LOGIN admin", "Expected password"},
      {"DESCRIBE", "Expected table name"},
      {"SNAPSHOT", "Expected RAM database name. Usage: SNAPSHOT <name>;"},
      {"RESTORE 'x'", "Expected RAM database name. Usage: RESTORE <name>;"},
      {".", "Expected command after dot"},
      {". 5", "Expected command after dot"},
      {".vacuum", "Unknown dot command: .vacuum"},
      {".backup", "Expected backup path"},
      {".BACKUP /tmp/x", "Expected backup path"},
      {".restore 9", "Expected restore path"},
      {"selct * from t", "Unknown command: 'selct'. Did you mean \u2192 SELECT \u2014 SELECT * FROM <table> ?"},
      {"frobnicate", "Unknown command: 'frobnicate'. Type HELP for available commands."},
      {"TABLE x", "Unknown command. Type HELP for available commands."},
      {"42", "Unknown command. Type HELP for available commands."},
      {"- 1", "Unknown command. Type HELP for available commands."},
      {"#", "Unknown command. Type HELP for available commands."},
      {"NOT", "Unknown command. Type HELP for available commands."},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parsed(text), Statement(stmt::Invalid{message}));
  }
}

// UPDATE and DELETE write; a leftover token must never widen the rows they touch.
TEST(ParserTest, UpdateAndDeleteRefuseTrailingTokens) {
  // A misspelled WHERE or a second object is refused instead of skipped; skipping WERE id = 1
  // would leave a DELETE with no condition. After a condition only AND, OR or the end may follow,
  // so LIMIT is refused too.
  const std::pair<const char*, const char*> cases[] = {
      {"DELETE FROM t WERE id = 1", "Expected WHERE or end of statement"},
      {"DELETE t id = 1", "Expected WHERE or end of statement"},
      {"UPDATE t SET {a: 1} WERE id = 1", "Expected WHERE or end of statement"},
      {"UPDATE t SET {a: 1} {b: 2}", "Expected WHERE or end of statement"},
      {"DELETE FROM t WHERE a = 1 b = 2", "Expected AND, OR or end of statement after condition"},
      {"UPDATE t SET {a: 1} WHERE id = 'x' LIMIT 1", "Expected AND, OR or end of statement after condition"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parsed(text), Statement(stmt::Invalid{message}));
  }
}

TEST(ParserTest, ErrorsReturnedAsDbError) {
  // Unlike the Invalid cases, these fail the parse itself and return a DbError of kind Corrupted;
  // WHERE-clause and literal errors take this path. In the UPDATE case no brace closes after 1, so
  // WHERE is read as the next key and id is no value for it.
  const std::pair<const char*, const char*> cases[] = {
      // A WHERE that holds no complete condition never means "every row".
      {"SELECT * FROM t WHERE a", "Expected comparison operator"},
      {"SELECT * FROM t WHERE a 5", "Expected comparison operator"},
      {"DELETE FROM t WHERE", "Expected comparison operator"},
      {"DELETE FROM t WHERE;", "Expected comparison operator"},
      {"DELETE FROM t WHERE NOT a = 1", "Expected comparison operator"},
      {"DELETE FROM t WHERE 5 = 5", "Expected comparison operator"},
      {"UPDATE t SET {a: 1} WHERE a = 1 AND", "Expected comparison operator"},
      {"DELETE FROM t WHERE a = 1 AND NOT b = 2", "Expected comparison operator"},
      {"SELECT * FROM t WHERE a = 1 OR", "Expected comparison operator"},
      // An unquoted word is no value: refused rather than compared with null.
      {"SELECT * FROM t WHERE name = Alice", "Expected value after comparison operator"},
      {"DELETE FROM t WHERE name =", "Expected value after comparison operator"},
      {"SELECT * FROM t WHERE n = -x", "Expected number after '-'"},
      // Literal failures of INSERT and UPDATE.
      {"INSERT INTO t {a: b}", "Expected value for key 'a'"},
      {"UPDATE t SET {a: 1 WHERE id = 'x'} ", "Expected value for key 'WHERE'"},
      {"INSERT INTO t {5: 1}", "Expected key in object"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    const auto result = parse(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), DbErrorKind::Corrupted);
    EXPECT_EQ(result.error().message(), message);
  }
}

}  // namespace
}  // namespace norvane::cli
