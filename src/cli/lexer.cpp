/*
 * Turns a statement's text into a list of tokens that always ends with an End token. The lexer
 * reads Unicode code points one at a time through peek and take, keeping one decoded point of
 * lookahead plus the current line and column. tokenize skips blanks and "--" comments, then
 * chooses by the first code point between the string, number and word readers, punctuation and the
 * comparison operators. Anything it cannot read becomes an Error token carrying the offending
 * text, and the scan goes on. Words match the keyword table regardless of case and keep their
 * written spelling.
 */
#include "cli/lexer.h"

#include <array>
#include <utility>

#include "util/number_text.h"
#include "util/unicode.h"

namespace norvane::cli {
namespace {

// Pairs a keyword's upper-case spelling with its token kind; INT and INTEGER, and BOOL and
// BOOLEAN, map to the same kind.
struct KeywordForm {
  std::string_view written;
  TokenKind kind;
};

// The 55 written forms of the 53 keywords.
constexpr std::array<KeywordForm, 55> kKeywords{{
    {"CREATE", TokenKind::Create},       {"DROP", TokenKind::Drop},
    {"USE", TokenKind::Use},             {"SHOW", TokenKind::Show},
    {"INSERT", TokenKind::Insert},       {"INTO", TokenKind::Into},
    {"SELECT", TokenKind::Select},       {"FROM", TokenKind::From},
    {"WHERE", TokenKind::Where},         {"UPDATE", TokenKind::Update},
    {"SET", TokenKind::Set},             {"DELETE", TokenKind::Delete},
    {"AND", TokenKind::And},             {"OR", TokenKind::Or},
    {"NOT", TokenKind::Not},             {"NULL", TokenKind::Null},
    {"TRUE", TokenKind::True},           {"FALSE", TokenKind::False},
    {"DEFAULT", TokenKind::Default},     {"PRIMARY", TokenKind::Primary},
    {"UNIQUE", TokenKind::Unique},       {"REQUIRED", TokenKind::Required},
    {"REFERENCES", TokenKind::References}, {"AUTO", TokenKind::Auto},
    {"INCREMENT", TokenKind::Increment}, {"DB", TokenKind::Db},
    {"TB", TokenKind::Tb},               {"DATABASE", TokenKind::Database},
    {"DATABASES", TokenKind::Databases}, {"TABLE", TokenKind::Table},
    {"TABLES", TokenKind::Tables},       {"TEMPLATE", TokenKind::Template},
    {"HISTORY", TokenKind::History},     {"ROLLBACK", TokenKind::Rollback},
    {"BEGIN", TokenKind::Begin},         {"COMMIT", TokenKind::Commit},
    {"TO", TokenKind::To},               {"DIFF", TokenKind::Diff},
    {"VERIFY", TokenKind::Verify},       {"LIMIT", TokenKind::Limit},
    {"OFFSET", TokenKind::Offset},       {"JOIN", TokenKind::Join},
    {"ON", TokenKind::On},               {"AS", TokenKind::As},
    {"SEARCH", TokenKind::Search},       {"CONTAINS", TokenKind::Contains},
    {"VARCHAR", TokenKind::VarChar},     {"INT", TokenKind::Int},
    {"INTEGER", TokenKind::Int},         {"DECIMAL", TokenKind::Decimal},
    {"BOOL", TokenKind::Bool},           {"BOOLEAN", TokenKind::Bool},
    {"DATETIME", TokenKind::DateTime},   {"JSON", TokenKind::Json},
    {"ENUM", TokenKind::Enum},
}};

// Only ASCII digits start a number and only ASCII letters (or an underscore) start a word, though
// read_word continues with any alphanumeric code point.
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// Single-character punctuation; Error here only means the character is none of these, and tokenize
// goes on to try its other cases.
TokenKind punctuation_kind(char32_t c) {
  switch (c) {
    case U'(': return TokenKind::LeftParen;
    case U')': return TokenKind::RightParen;
    case U'*': return TokenKind::Star;
    case U'+': return TokenKind::Plus;
    case U',': return TokenKind::Comma;
    case U'.': return TokenKind::Dot;
    case U'/': return TokenKind::Slash;
    case U':': return TokenKind::Colon;
    case U';': return TokenKind::Semicolon;
    case U'=': return TokenKind::Equal;
    case U'[': return TokenKind::LeftBracket;
    case U']': return TokenKind::RightBracket;
    case U'{': return TokenKind::LeftBrace;
    case U'}': return TokenKind::RightBrace;
    default: return TokenKind::Error;
  }
}

// The UTF-8 encoding of one code point, used as an Error token's text.
std::string utf8_of(char32_t c) {
  std::string out;
  util::append_utf8(out, c);
  return out;
}

}  // namespace

// Treats every kind whose underlying value is at most Enum's as a keyword, so this holds only
// while the keyword kinds come first in TokenKind and Enum is the last of them.
bool is_keyword(TokenKind kind) { return static_cast<uint8_t>(kind) <= static_cast<uint8_t>(TokenKind::Enum); }

// Tokens carrying no string, such as numbers and punctuation, yield a shared static empty string,
// so the returned reference stays valid.
const std::string& Token::text() const {
  static const std::string kEmpty;
  const auto* s = std::get_if<std::string>(&value);
  return s ? *s : kEmpty;
}

// Tokens that are not numbers read as 0.0.
double Token::number() const {
  const auto* d = std::get_if<double>(&value);
  return d ? *d : 0.0;
}

// Decodes the next code point only when none is cached, so repeated peeks return the same point
// until take clears it; at the end of the text it returns nothing.
std::optional<char32_t> Lexer::peek() {
  if (!lookahead_) {
    if (position_ >= text_.size()) return std::nullopt;
    lookahead_ = util::next_code_point(text_, position_);
  }
  return lookahead_;
}

// Consumes the peeked point. A newline moves to the next line at column 1 and any other point
// advances the column by one, so columns count code points, not bytes.
std::optional<char32_t> Lexer::take() {
  const auto c = peek();
  if (!c) return std::nullopt;
  lookahead_.reset();
  if (*c == U'\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  return c;
}

// The column is where the current token began, but the line is the current one, so a quoted string
// spanning a newline reports the line it ends on.
Token Lexer::make(TokenKind kind) const { return Token{kind, std::monostate{}, line_, token_column_}; }

// Returns true only after consuming a lone '-', whose position goes into the out-parameters
// because the minus is already taken when tokenize makes its token. A "--" comment runs up to the
// newline, which is left for the next round to skip as white space. False means end of input or a
// character that starts a token.
bool Lexer::skip_blanks_and_comments(uint64_t& minus_line, uint64_t& minus_column) {
  for (;;) {
    const auto c = peek();
    if (!c) return false;
    if (util::is_white_space(*c)) {
      take();
      continue;
    }
    if (*c != U'-') return false;
    minus_line = line_;
    minus_column = column_;
    take();
    const auto next = peek();
    if (!next || *next != U'-') return true;
    while (const auto d = peek()) {
      if (*d == U'\n') break;
      take();
    }
  }
}

std::vector<Token> Lexer::tokenize() {
  std::vector<Token> tokens;
  for (;;) {
    uint64_t minus_line = 0;
    uint64_t minus_column = 0;
    // The minus gets its saved position, since the lexer has already moved past it.
    if (skip_blanks_and_comments(minus_line, minus_column)) {
      tokens.push_back(Token{TokenKind::Minus, std::monostate{}, minus_line, minus_column});
      continue;
    }
    // Recorded after skipping, so make stamps each token with the column of its first character.
    token_column_ = column_;
    const auto c = peek();
    if (!c) {
      tokens.push_back(make(TokenKind::End));
      return tokens;
    }
    // Both quote kinds are accepted; the opening quote is taken here and read_string closes only
    // on the same kind.
    if (*c == U'"' || *c == U'\'') {
      take();
      tokens.push_back(read_string(*c));
    } else if (is_ascii_digit(*c)) {
      tokens.push_back(read_number());
    } else if (is_ascii_letter(*c) || *c == U'_') {
      tokens.push_back(read_word());
    } else if (const TokenKind kind = punctuation_kind(*c); kind != TokenKind::Error) {
      take();
      tokens.push_back(make(kind));
    } else if (*c == U'!') {
      take();
      const auto next = peek();
      if (next && *next == U'=') {
        take();
        tokens.push_back(make(TokenKind::NotEqual));
      } else {
        Token error = make(TokenKind::Error);
        error.value = std::string("!");
        tokens.push_back(std::move(error));
      }
    } else if (*c == U'<' || *c == U'>') {
      take();
      const auto next = peek();
      const bool with_equal = next && *next == U'=';
      if (with_equal) take();
      const TokenKind kind = *c == U'<' ? (with_equal ? TokenKind::LessEqual : TokenKind::Less)
                                        : (with_equal ? TokenKind::GreaterEqual : TokenKind::Greater);
      tokens.push_back(make(kind));
    } else {
      // Any other character is consumed and kept, UTF-8 encoded, as an Error token's text.
      take();
      Token error = make(TokenKind::Error);
      error.value = utf8_of(*c);
      tokens.push_back(std::move(error));
    }
  }
}

// Reads up to the matching quote. The escapes \n, \r and \t become control characters and any
// other escaped character is kept as it is, so 'it\'s' gives it's and "a\\b" gives a\b. Reaching
// the end of the text, even right after a backslash, yields an Error "Unterminated string" and
// drops the content read so far.
Token Lexer::read_string(char32_t quote) {
  std::string content;
  for (;;) {
    const auto c = take();
    if (!c) break;
    if (*c == quote) {
      Token token = make(TokenKind::QuotedString);
      token.value = std::move(content);
      return token;
    }
    if (*c == U'\\') {
      const auto escaped = take();
      if (!escaped) break;
      switch (*escaped) {
        case U'n': content.push_back('\n'); break;
        case U'r': content.push_back('\r'); break;
        case U't': content.push_back('\t'); break;
        default: util::append_utf8(content, *escaped); break;
      }
      continue;
    }
    util::append_utf8(content, *c);
  }
  Token error = make(TokenKind::Error);
  error.value = std::string("Unterminated string");
  return error;
}

// Gathers digits and dots. More than one dot, as in "1.2.3", or text the decimal parser rejects
// gives an Error holding the gathered text; "3.50" gives the number 3.5.
Token Lexer::read_number() {
  std::string digits;
  size_t dots = 0;
  while (const auto c = peek()) {
    if (!is_ascii_digit(*c) && *c != U'.') break;
    if (*c == U'.') ++dots;
    digits.push_back(static_cast<char>(*c));
    take();
  }
  std::optional<double> value;
  if (dots <= 1) {
    // A trailing dot ("7.") reads as the digits before it.
    std::string_view body = digits;
    // digits is never empty here, since tokenize calls this only when a digit comes next.
    if (body.back() == '.') body.remove_suffix(1);
    value = util::parse_decimal_double(body);
  }
  Token token = make(value ? TokenKind::Number : TokenKind::Error);
  if (value) {
    token.value = *value;
  } else {
    token.value = std::move(digits);
  }
  return token;
}

// The first point is known to be a letter or underscore, so take returns a value here.
Token Lexer::read_word() {
  std::string word;
  util::append_utf8(word, *take());
  while (const auto c = peek()) {
    if (*c != U'_' && !util::is_alphanumeric(*c)) break;
    util::append_utf8(word, *c);
    take();
  }
  // Matching uses the full upper-case form, so "select" and "Select" both give Select; a word not
  // in the table is an Identifier. The token keeps the word as written.
  const std::string upper = util::to_upper_full(word);
  TokenKind kind = TokenKind::Identifier;
  for (const auto& keyword : kKeywords) {
    if (keyword.written == upper) {
      kind = keyword.kind;
      break;
    }
  }
  Token token = make(kind);
  token.value = std::move(word);
  return token;
}

// Drops leading lines that start with "--" or "//" after trimming white space; if the last such
// line has no newline the result is empty. It accepts "//", which tokenize does not treat as a
// comment.
std::string_view skip_leading_comment_lines(std::string_view text) {
  for (;;) {
    text = util::trim_white_space(text);
    if (!text.starts_with("--") && !text.starts_with("//")) return text;
    const size_t line_end = text.find('\n');
    if (line_end == std::string_view::npos) return {};
    text.remove_prefix(line_end + 1);
  }
}

}  // namespace norvane::cli
