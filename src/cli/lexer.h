// Statement lexer: turns the text of one statement of the statement language into a
// list of tokens ending with exactly one End token. It never fails: anything it cannot
// read becomes an Error token, which the parser then refuses like any misplaced token.
//
// Keywords are matched after full Unicode upper-casing; every word spelled like a
// keyword is that keyword, never an identifier. Numbers carry no sign and no exponent.
// "--" starts a comment that runs to the end of the line.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvane::cli {

// The order is part of the language: a kind's number is its position here.
enum class TokenKind : uint8_t {
  // Keywords (0-52).
  Create, Drop, Use, Show, Insert, Into, Select, From, Where, Update, Set, Delete, And, Or, Not,
  Null, True, False, Default, Primary, Unique, Required, References, Auto, Increment, Db, Tb,
  Database, Databases, Table, Tables, Template, History, Rollback, Begin, Commit, To, Diff,
  Verify, Limit, Offset, Join, On, As, Search, Contains, VarChar, Int, Decimal, Bool, DateTime,
  Json, Enum,
  // Values (53-55).
  Identifier, QuotedString, Number,
  // Punctuation and operators (56-75).
  LeftBrace, RightBrace, LeftParen, RightParen, LeftBracket, RightBracket, Comma, Colon,
  Semicolon, Dot, Equal, NotEqual, Less, Greater, LessEqual, GreaterEqual, Star, Plus, Minus,
  Slash,
  // End of the text (76) and unreadable input (77).
  End, Error,
};

bool is_keyword(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::End;
  // Identifier: the word as written; keyword: the word as written (so a keyword can
  // still serve as an object key); QuotedString: the content after escapes; Error: the
  // unreadable text; Number: the value. Nothing for punctuation and End.
  std::variant<std::monostate, std::string, double> value;
  uint64_t line = 1;
  uint64_t column = 1;

  // The text value, or an empty text when the token carries none.
  const std::string& text() const;
  // The number value, or 0 when the token is not a Number.
  double number() const;

  bool operator==(const Token&) const = default;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The tokens of the whole text, in order, ending with one End token.
  std::vector<Token> tokenize();

 private:
  std::optional<char32_t> peek();
  std::optional<char32_t> take();
  Token read_string(char32_t quote);
  Token read_number();
  Token read_word();
  Token make(TokenKind kind) const;
  // Skips blanks and "--" comments; returns true when it consumed a lone "-" (a Minus).
  bool skip_blanks_and_comments(uint64_t& minus_line, uint64_t& minus_column);

  uint64_t line_ = 1;
  uint64_t column_ = 1;
  uint64_t token_column_ = 1;
  std::string_view text_;
  size_t position_ = 0;
  std::optional<char32_t> lookahead_;
};

// The text after any leading lines that are comments ("--" or "//" after optional
// blanks), so that a statement written below a comment line still runs. Returns an
// empty view when the text holds nothing but blanks and comment lines.
std::string_view skip_leading_comment_lines(std::string_view text);

}  // namespace norvane::cli
