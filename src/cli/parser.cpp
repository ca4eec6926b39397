/*
 * Turns one statement's token list into a Statement value. parse_statement builds a
 * StatementParser, which picks a reader method from the first token. Each reader moves a Cursor
 * over the shared position and returns either the statement it built or a stmt::Invalid with a
 * message. Literals, schemas and WHERE clauses go to parse_json_object, parse_table_schema and
 * parse_where, which take the same list and position and leave it past what they read. Syntax
 * mistakes come back as successful results holding stmt::Invalid, while an unreadable literal or
 * condition comes back as a DbError.
 */
#include "cli/parser.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/literal_value.h"
#include "cli/suggestions.h"
#include "util/unicode.h"

namespace norvane::cli {
namespace {

using storage::DbError;
using storage::DbResult;

// The Invalid is an ordinary Statement, not an error, so callers receive a parsed statement that
// carries the message.
Statement invalid(std::string message) { return stmt::Invalid{std::move(message)}; }

// A forward reader over the token list. Looking past the last token yields the list's
// End token, so no look-ahead can run off the list.
class Cursor {
 public:
  Cursor(const std::vector<Token>& tokens, size_t& pos) : tokens_(tokens), pos_(pos) {}

  // The static kEnd covers an empty list, which has no End token to hand back.
  const Token& at(size_t offset = 0) const {
    static const Token kEnd{};
    const size_t index = pos_ + offset;
    if (index < tokens_.size()) return tokens_[index];
    return tokens_.empty() ? kEnd : tokens_.back();
  }
  bool is(TokenKind kind, size_t offset = 0) const { return at(offset).kind == kind; }
  // An identifier spelling `upper_word` in any letter case (RAM, MEMORY, ORDER, ...).
  bool is_word(std::string_view upper_word, size_t offset = 0) const {
    const Token& token = at(offset);
    // Keyword tokens never match, so only words the language does not reserve can be tested this
    // way.
    return token.kind == TokenKind::Identifier && util::to_upper_full(token.text()) == upper_word;
  }
  bool is_name_or_string(size_t offset = 0) const {
    return is(TokenKind::Identifier, offset) || is(TokenKind::QuotedString, offset);
  }
  // pos_ may pass the end of the list; at() keeps returning the End token.
  void advance(size_t count = 1) { pos_ += count; }
  // Takes the current token when it has `kind`.
  bool accept(TokenKind kind) {
    if (!is(kind)) return false;
    advance();
    return true;
  }
  // The current token's text, taken.
  std::string take_text() {
    std::string text = at().text();
    advance();
    return text;
  }
  const std::vector<Token>& tokens() const { return tokens_; }
  // Readers in other files take this reference and advance the same position the cursor reads.
  size_t& position() { return pos_; }

 private:
  const std::vector<Token>& tokens_;
  size_t& pos_;
};

// A semicolon ends a statement just as End does; nothing beyond it is looked at.
bool is_statement_end(const Cursor& cursor) { return cursor.is(TokenKind::End) || cursor.is(TokenKind::Semicolon); }

std::optional<CompareOp> compare_op(TokenKind kind) {
  switch (kind) {
    case TokenKind::Equal: return CompareOp::Equal;
    case TokenKind::NotEqual: return CompareOp::NotEqual;
    case TokenKind::Less: return CompareOp::Less;
    case TokenKind::Greater: return CompareOp::Greater;
    case TokenKind::LessEqual: return CompareOp::LessEqual;
    case TokenKind::GreaterEqual: return CompareOp::GreaterEqual;
    case TokenKind::Contains: return CompareOp::Contains;
    default: return std::nullopt;
  }
}

// A LIMIT count: the fraction dropped, anything beyond 64 bits (infinity included)
// saturated. The lexer never yields a negative number.
uint64_t limit_count(double value) {
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // 2^64 is exact as a double, and the negated comparison also catches infinity and NaN. For
  // example, 3.9 gives 3 and 1e20 gives UINT64_MAX.
  if (!(value < kTwoTo64)) return UINT64_MAX;
  // Both 0 and -0.0 give 0.
  return value > 0 ? static_cast<uint64_t>(value) : 0;
}

// The language has no grouping. Left over after a SELECT (and so ignored like any other
// leftover), GROUP BY would answer one whole-table total, or every row, and HAVING would
// filter nothing: an answer to a question that was never asked. These two are refused.
std::optional<std::string_view> grouping_clause(const Cursor& cursor) {
  // GROUP, BY and HAVING are not keywords, so they arrive as identifiers and are matched by
  // spelling.
  if (cursor.is_word("GROUP") && cursor.is_word("BY", 1)) return "GROUP BY";
  if (cursor.is_word("HAVING")) return "HAVING";
  return std::nullopt;
}

std::string grouping_refusal(std::string_view clause) {
  return std::string(clause) +
         " is not supported: aggregates (COUNT, SUM, AVG, MIN, MAX) are taken over the whole table; "
         "use WHERE to choose the rows they cover";
}

class StatementParser {
 public:
  // cursor_ holds a reference to pos_, which is declared first and so already holds 0; every
  // advance of the cursor moves pos_.
  explicit StatementParser(const std::vector<Token>& tokens) : cursor_(tokens, pos_) {}

  DbResult<Statement> parse() {
    const Token& first = cursor_.at();
    // Only the first token decides; BEGIN, COMMIT and VERIFY ignore anything after it.
    switch (first.kind) {
      case TokenKind::Create: return create();
      case TokenKind::Drop: return drop();
      case TokenKind::Use: return use();
      case TokenKind::Show: return show();
      case TokenKind::Insert: return insert();
      case TokenKind::Select: return select();
      case TokenKind::Update: return update();
      case TokenKind::Delete: return delete_rows();
      case TokenKind::History: return history();
      case TokenKind::Rollback: return rollback();
      case TokenKind::Begin: return stmt::Begin{};
      case TokenKind::Commit: return stmt::Commit{};
      case TokenKind::Verify: return stmt::Verify{};
      case TokenKind::Diff: return diff();
      case TokenKind::Search: return search();
      case TokenKind::Identifier: return command_word();
      case TokenKind::Dot: return dot_command();
      default: return invalid("Unknown command. Type HELP for available commands.");
    }
  }

  // Whether parse() refused a SELECT for a GROUP BY or HAVING after it.
  bool refused_grouping() const { return refused_grouping_; }

 private:
  Statement create() {
    cursor_.advance();
    if (cursor_.accept(TokenKind::Db) || cursor_.accept(TokenKind::Database)) {
      if (!cursor_.is(TokenKind::Identifier)) return invalid("Expected database name");
      std::string name = cursor_.take_text();
      // The RAM marker is only peeked at; nothing after the name is consumed or checked.
      if (cursor_.is_word("RAM") || (cursor_.is_word("ENGINE") && cursor_.is_word("RAM", 1))) {
        return stmt::CreateRamDatabase{std::move(name)};
      }
      return stmt::CreateDatabase{std::move(name)};
    }
    if (cursor_.accept(TokenKind::Tb) || cursor_.accept(TokenKind::Table)) {
      if (!cursor_.is(TokenKind::Identifier)) return invalid("Expected table name");
      stmt::CreateTable table{cursor_.take_text(), std::nullopt, std::nullopt};
      // accept consumes as it tests, so a FROM without TEMPLATE, or FROM TEMPLATE without a name,
      // stays consumed, and the line below finds a schema only if "{" comes next.
      if (cursor_.accept(TokenKind::From) && cursor_.accept(TokenKind::Template) &&
          cursor_.is(TokenKind::Identifier)) {
        // The template name is stored upper-cased, so it may be written in any letter case.
        table.template_name = util::to_upper_full(cursor_.take_text());
        return table;
      }
      if (cursor_.is(TokenKind::LeftBrace)) table.schema = parse_table_schema(cursor_.tokens(), cursor_.position());
      return table;
    }
    return invalid("Expected DB or TB after CREATE");
  }

  Statement drop() {
    cursor_.advance();
    if (cursor_.accept(TokenKind::Db) || cursor_.accept(TokenKind::Database)) {
      if (!cursor_.is(TokenKind::Identifier)) return invalid("Expected database name");
      return stmt::DropDatabase{cursor_.take_text()};
    }
    if (cursor_.accept(TokenKind::Tb) || cursor_.accept(TokenKind::Table)) {
      if (!cursor_.is(TokenKind::Identifier)) return invalid("Expected table name");
      return stmt::DropTable{cursor_.take_text()};
    }
    return invalid("Expected DB or TB after DROP");
  }

  Statement use() {
    cursor_.advance();
    if (!cursor_.is(TokenKind::Identifier)) return invalid("Expected database name");
    return stmt::Use{cursor_.take_text()};
  }

  Statement show() {
    // SHOW looks one token ahead without advancing; DB, DATABASE and DATABASES all list the
    // databases.
    const TokenKind kind = cursor_.at(1).kind;
    if (kind == TokenKind::Db || kind == TokenKind::Database || kind == TokenKind::Databases) {
      return stmt::ShowDatabases{};
    }
    if (kind == TokenKind::Tb || kind == TokenKind::Table || kind == TokenKind::Tables) return stmt::ShowTables{};
    if (cursor_.is_word("MEMORY", 1)) return stmt::ShowMemory{};
    return invalid("Expected DATABASES, DB, TABLES, TB, or MEMORY");
  }

  DbResult<Statement> insert() {
    cursor_.advance();
    // INTO is optional: "INSERT users {...}" reads like "INSERT INTO users {...}".
    cursor_.accept(TokenKind::Into);
    if (!cursor_.is(TokenKind::Identifier)) return invalid("Expected table name after INSERT INTO");
    std::string table = cursor_.take_text();
    if (!cursor_.is(TokenKind::LeftBrace)) return invalid("Expected {data} after table name");
    // The shared position ends past the closing brace, or on End when there is none.
    auto data = parse_json_object(cursor_.tokens(), cursor_.position());
    if (!data) return std::unexpected(std::move(data.error()));
    return stmt::Insert{std::move(table), std::move(*data)};
  }

  DbResult<Statement> update() {
    cursor_.advance();
    if (!cursor_.is(TokenKind::Identifier)) return invalid("Expected table name");
    std::string table = cursor_.take_text();
    if (!cursor_.accept(TokenKind::Set)) return invalid("Expected SET");
    if (!cursor_.is(TokenKind::LeftBrace)) return invalid("Expected {data}");
    auto data = parse_json_object(cursor_.tokens(), cursor_.position());
    if (!data) return std::unexpected(std::move(data.error()));
    auto where = optional_where();
    if (!where) return std::unexpected(std::move(where.error()));
    if (!is_statement_end(cursor_)) return trailing_refusal(where->has_value());
    return stmt::Update{std::move(table), std::move(*data), std::move(*where)};
  }

  DbResult<Statement> delete_rows() {
    cursor_.advance();
    cursor_.accept(TokenKind::From);
    if (!cursor_.is(TokenKind::Identifier)) return invalid("Expected table name");
    std::string table = cursor_.take_text();
    auto where = optional_where();
    if (!where) return std::unexpected(std::move(where.error()));
    // In "DELETE FROM t WERE a = 1", WERE is an identifier, so no WHERE is read and the statement
    // is refused here instead of deleting every row.
    if (!is_statement_end(cursor_)) return trailing_refusal(where->has_value());
    return stmt::Delete{std::move(table), std::move(*where)};
  }

  // UPDATE and DELETE write: a word left over (WERE for WHERE, a second condition
  // without AND) must not silently widen the rows they touch.
  static Statement trailing_refusal(bool after_where) {
    return invalid(after_where ? "Expected AND, OR or end of statement after condition"
                               : "Expected WHERE or end of statement");
  }

  DbResult<std::optional<WhereClause>> optional_where() {
    // No WHERE gives an empty optional as a success; only a WHERE whose condition cannot be read
    // is an error.
    if (!cursor_.accept(TokenKind::Where)) return std::optional<WhereClause>{};
    auto clause = parse_where(cursor_.tokens(), cursor_.position());
    if (!clause) return std::unexpected(std::move(clause.error()));
    return std::optional<WhereClause>{std::move(*clause)};
  }

  Statement history() {
    // The table name is read by offset without advancing; any other kind of token there means no
    // name.
    if (cursor_.is(TokenKind::Identifier, 1)) return stmt::History{cursor_.at(1).text()};
    return stmt::History{std::nullopt};
  }

  Statement rollback() {
    cursor_.advance();
    // A bare ROLLBACK has no target; otherwise TO is optional before the commit ID.
    if (is_statement_end(cursor_)) return stmt::Rollback{};
    cursor_.accept(TokenKind::To);
    if (!cursor_.is(TokenKind::Identifier)) return invalid("Expected commit ID");
    return stmt::RollbackTo{cursor_.take_text()};
  }

  Statement diff() {
    // Both IDs are read by offset and must be identifiers; the cursor does not move.
    if (!cursor_.is(TokenKind::Identifier, 1) || !cursor_.is(TokenKind::Identifier, 2)) {
      return invalid("Expected two commit IDs");
    }
    return stmt::Diff{cursor_.at(1).text(), cursor_.at(2).text()};
  }

  Statement search() {
    // The query may be a bare word or a quoted string, and only that one token is read.
    if (!cursor_.is_name_or_string(1)) return invalid("Expected search query after SEARCH");
    return stmt::Search{cursor_.at(1).text()};
  }

  DbResult<Statement> select() {
    cursor_.advance();
    SelectStatement select;
    // Each pass consumes at least one token or returns, so the loop ends at FROM or at the first
    // token that fits nowhere. "SELECT FROM t" yields an empty column list.
    for (;;) {
      if (cursor_.accept(TokenKind::From)) break;
      if (cursor_.accept(TokenKind::Comma)) continue;
      if (cursor_.accept(TokenKind::Star)) {
        select.columns.emplace_back("*");
        continue;
      }
      // A keyword token, or End before any FROM, lands here.
      if (!cursor_.is(TokenKind::Identifier)) return invalid("Expected FROM");
      if (!cursor_.is(TokenKind::LeftParen, 1)) {
        select.columns.push_back(cursor_.take_text());
        continue;
      }
      // An aggregate call: name ( * or name ), kept as one text without blanks.
      const Token& argument = cursor_.at(2);
      // "COUNT(*)" yields the column text "COUNT(*)" and "SUM(price)" yields "SUM(price)";
      // anything else inside, or a missing ")", refuses the statement.
      const bool argument_ok = argument.kind == TokenKind::Star || argument.kind == TokenKind::Identifier;
      if (!argument_ok || !cursor_.is(TokenKind::RightParen, 3)) return invalid("Expected FROM");
      const std::string argument_text = argument.kind == TokenKind::Star ? "*" : argument.text();
      select.columns.push_back(cursor_.at().text() + "(" + argument_text + ")");
      // The name, "(", the argument and ")" are four tokens.
      cursor_.advance(4);
    }
    if (!cursor_.is(TokenKind::Identifier)) return invalid("Expected table name");
    select.table = cursor_.take_text();
    // Clauses are read in the fixed order JOIN, WHERE, ORDER BY, LIMIT; one written out of that
    // order is left unread.
    read_join(select);
    auto where = optional_where();
    if (!where) return std::unexpected(std::move(where.error()));
    select.where_clause = std::move(*where);
    read_order_by(select);
    // LIMIT without a number after it is left in place.
    if (cursor_.is(TokenKind::Limit) && cursor_.is(TokenKind::Number, 1)) {
      select.limit = limit_count(cursor_.at(1).number());
      cursor_.advance(2);
    }
    // The check runs at the cursor left after LIMIT: in "SELECT * FROM t GROUP BY a" nothing
    // earlier matches, so the cursor sits on GROUP and the statement is refused.
    if (auto clause = grouping_clause(cursor_)) {
      // The flag lets refuses_grouping tell this refusal apart from any other Invalid.
      refused_grouping_ = true;
      return invalid(grouping_refusal(*clause));
    }
    return stmt::Select{std::move(select)};
  }

  // JOIN name ON name = name; a broken sequence leaves what it read consumed.
  void read_join(SelectStatement& select) {
    // Each step returns at the first token that does not fit, so select.join is set only when all
    // six parts are present.
    if (!cursor_.accept(TokenKind::Join)) return;
    if (!cursor_.is(TokenKind::Identifier)) return;
    std::string table = cursor_.take_text();
    if (!cursor_.accept(TokenKind::On)) return;
    if (!cursor_.is(TokenKind::Identifier)) return;
    std::string left = cursor_.take_text();
    if (!cursor_.accept(TokenKind::Equal)) return;
    if (!cursor_.is(TokenKind::Identifier)) return;
    select.join = JoinClause{std::move(table), std::move(left), cursor_.take_text()};
  }

  void read_order_by(SelectStatement& select) {
    if (!cursor_.is_word("ORDER")) return;
    // ORDER, and BY after it, stay consumed even when the clause is not completed; no order is set
    // then.
    cursor_.advance();
    if (!cursor_.is_word("BY")) return;
    cursor_.advance();
    if (!cursor_.is(TokenKind::Identifier)) return;
    OrderBy order{cursor_.take_text(), false};
    // DESC and ASC are plain identifiers; when neither is given, the order is ascending.
    if (cursor_.is_word("DESC")) {
      order.descending = true;
      cursor_.advance();
    } else if (cursor_.is_word("ASC")) {
      cursor_.advance();
    }
    select.order_by = std::move(order);
  }

  Statement command_word() {
    const std::string& word = cursor_.at().text();
    const std::string upper = util::to_upper_full(word);
    // Command words are compared upper-cased, so connect, Connect and CONNECT all match.
    if (upper == "CONNECT") return connect();
    if (upper == "DISCONNECT") return stmt::Disconnect{};
    if (upper == "LOGIN") return login();
    if (upper == "CLS" || upper == "CLEAR") return stmt::Clear{};
    if (upper == "HELP") return stmt::Help{};
    if (upper == "EXIT" || upper == "QUIT") return stmt::Exit{};
    if (upper == "STATS") return stmt::Stats{};
    // As a first word, DESC means DESCRIBE; after ORDER BY the same spelling is read by
    // read_order_by.
    if (upper == "DESC" || upper == "DESCRIBE") {
      if (!cursor_.is(TokenKind::Identifier, 1)) return invalid("Expected table name");
      return stmt::Describe{cursor_.at(1).text()};
    }
    if (upper == "SNAPSHOT") {
      if (!cursor_.is(TokenKind::Identifier, 1)) {
        return invalid("Expected RAM database name. Usage: SNAPSHOT <name>;");
      }
      return stmt::Snapshot{cursor_.at(1).text()};
    }
    if (upper == "RESTORE") {
      if (!cursor_.is(TokenKind::Identifier, 1)) return invalid("Expected RAM database name. Usage: RESTORE <name>;");
      return stmt::Restore{cursor_.at(1).text()};
    }
    // A suggestion is sought only after every known word has failed to match.
    if (auto hint = suggest_command(word)) {
      return invalid("Unknown command: '" + word + "'. Did you mean \u2192 " + *hint + " ?");
    }
    return invalid("Unknown command: '" + word + "'. Type HELP for available commands.");
  }

  Statement connect() {
    cursor_.advance();
    stmt::Connect connect;
    // The token right after CONNECT is the address, whatever it says.
    if (cursor_.is_name_or_string()) connect.address = cursor_.take_text();
    // Options may come in any order and repeats overwrite. The first identifier that is no option
    // ends the list and stays unread, and an option followed by a value of the wrong kind is
    // consumed with its field left unset.
    while (cursor_.is(TokenKind::Identifier)) {
      const std::string option = util::to_upper_full(cursor_.at().text());
      if (option == "CA") {
        cursor_.advance();
        if (cursor_.is(TokenKind::QuotedString)) connect.ca_path = cursor_.take_text();
      } else if (option == "TLS") {
        // TLS and NO_TLS or PLAINTEXT overwrite each other, so the last one written decides.
        cursor_.advance();
        connect.tls = true;
      } else if (option == "NO_TLS" || option == "PLAINTEXT") {
        cursor_.advance();
        connect.tls = false;
      } else if (option == "INSECURE") {
        cursor_.advance();
        connect.insecure = true;
      } else if (option == "USER") {
        cursor_.advance();
        if (cursor_.is(TokenKind::Identifier)) connect.user = cursor_.take_text();
      } else if (option == "PASSWORD") {
        cursor_.advance();
        if (cursor_.is_name_or_string()) connect.password = cursor_.take_text();
      } else {
        break;
      }
    }
    return connect;
  }

  Statement login() {
    // The password may be quoted but the user name may not; both are read by offset.
    if (!cursor_.is(TokenKind::Identifier, 1)) return invalid("Expected username");
    if (!cursor_.is_name_or_string(2)) return invalid("Expected password");
    return stmt::Login{cursor_.at(1).text(), cursor_.at(2).text()};
  }

  Statement dot_command() {
    // A dot command is "." followed by an identifier, as in ".BACKUP 'file'".
    if (!cursor_.is(TokenKind::Identifier, 1)) return invalid("Expected command after dot");
    const std::string& word = cursor_.at(1).text();
    const std::string upper = util::to_upper_full(word);
    if (upper == "CLS" || upper == "CLEAR") return stmt::Clear{};
    if (upper == "HELP") return stmt::Help{};
    if (upper == "EXIT" || upper == "QUIT") return stmt::Exit{};
    if (upper == "STATS") return stmt::Stats{};
    if (upper == "BACKUP") {
      if (!cursor_.is_name_or_string(2)) return invalid("Expected backup path");
      return stmt::Backup{cursor_.at(2).text()};
    }
    if (upper == "RESTORE") {
      if (!cursor_.is_name_or_string(2)) return invalid("Expected restore path");
      return stmt::RestoreBackup{cursor_.at(2).text()};
    }
    return invalid("Unknown dot command: ." + word);
  }

  size_t pos_ = 0;
  Cursor cursor_;
  bool refused_grouping_ = false;
};

}  // namespace

// Each call builds a fresh parser, so no state carries from one statement to the next.
DbResult<Statement> parse_statement(const std::vector<Token>& tokens) { return StatementParser(tokens).parse(); }

bool refuses_grouping(const std::vector<Token>& tokens) {
  // Only a list that starts with SELECT can carry this refusal; the whole statement is parsed
  // again and the result is discarded.
  if (tokens.empty() || tokens.front().kind != TokenKind::Select) return false;
  StatementParser parser(tokens);
  (void)parser.parse();
  return parser.refused_grouping();
}

DbResult<WhereClause> parse_where(const std::vector<Token>& tokens, size_t& pos) {
  Cursor cursor(tokens, pos);
  WhereClause clause;
  for (;;) {
    // A clause with no condition, or a connector with none after it, is refused: read
    // as "every row" it would let DELETE ... WHERE NOT a = 1 empty the table.
    if (!cursor.is(TokenKind::Identifier)) return std::unexpected(DbError::corrupted("Expected comparison operator"));
    Condition condition;
    // The field must be an Identifier, so a field spelled like a keyword is refused with the same
    // message.
    condition.field = cursor.take_text();
    // CONTAINS is a keyword token and maps to CompareOp::Contains like the symbol operators.
    const auto op = compare_op(cursor.at().kind);
    if (!op) return std::unexpected(DbError::corrupted("Expected comparison operator"));
    condition.op = *op;
    cursor.advance();
    if (!can_begin_json_value(cursor.at())) {
      return std::unexpected(DbError::corrupted("Expected value after comparison operator"));
    }
    // parse_json_value advances the same pos the cursor reads, so the cursor sits past the literal
    // afterwards.
    auto value = parse_json_value(tokens, pos);
    if (!value) return std::unexpected(std::move(value.error()));
    condition.value = std::move(*value);
    clause.conditions.push_back(std::move(condition));
    // Connectors sit between conditions: "a = 1 AND b > 2 OR c = 3" gives three conditions and the
    // connectors [And, Or], with no precedence recorded here.
    if (cursor.accept(TokenKind::And)) {
      clause.connectors.push_back(LogicalOp::And);
    } else if (cursor.accept(TokenKind::Or)) {
      clause.connectors.push_back(LogicalOp::Or);
    } else {
      // Any token other than AND or OR ends the clause and is left for the caller.
      return clause;
    }
  }
}

}  // namespace norvane::cli
