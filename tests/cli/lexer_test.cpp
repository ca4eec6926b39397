/*
 * Tests the command-line lexer by turning each input into a compact text picture of its tokens and
 * comparing strings. The expected results are written with numeric token kinds, and
 * KindNumbersAreFixed pins those numbers. Further tests cover string escapes, numeric overflow,
 * line and column positions, invalid UTF-8 and NUL bytes, and skip_leading_comment_lines, which
 * strips comment lines ahead of a statement.
 */
#include "cli/lexer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::cli {
namespace {

using K = TokenKind;

// A compact picture of a token list: the kind's number, then the value in brackets.
std::string picture(const std::vector<Token>& tokens) {
  std::string out;
  for (const auto& token : tokens) {
    if (!out.empty()) out += ' ';
    out += std::to_string(static_cast<int>(token.kind));
    // Text values print in square brackets and numeric values in parentheses through
    // std::to_string, so 5 shows as (5.000000). A token holding neither prints only its kind
    // number, as 76 for End.
    if (const auto* text = std::get_if<std::string>(&token.value)) out += fmt::format("[{}]", *text);
    if (const auto* number = std::get_if<double>(&token.value)) out += fmt::format("({})", std::to_string(*number));
  }
  return out;
}

std::string position(const Token& token) {
  return std::to_string(token.line) + ":" + std::to_string(token.column);
}

// Runs a fresh Lexer over the whole input and keeps only the picture, dropping positions.
std::string lex(std::string_view text) { return picture(Lexer(text).tokenize()); }

// The pictures in TokenLists spell kinds as these numbers, so reordering TokenKind would change
// every expected list. Only a sample of kinds is pinned here.
TEST(LexerTest, KindNumbersAreFixed) {
  EXPECT_EQ(static_cast<int>(K::Create), 0);
  EXPECT_EQ(static_cast<int>(K::Contains), 45);
  EXPECT_EQ(static_cast<int>(K::Int), 47);
  EXPECT_EQ(static_cast<int>(K::Bool), 49);
  EXPECT_EQ(static_cast<int>(K::Enum), 52);
  EXPECT_EQ(static_cast<int>(K::Identifier), 53);
  EXPECT_EQ(static_cast<int>(K::LeftBrace), 56);
  EXPECT_EQ(static_cast<int>(K::Slash), 75);
  EXPECT_EQ(static_cast<int>(K::End), 76);
  EXPECT_EQ(static_cast<int>(K::Error), 77);
}

struct LexCase {
  const char* text;
  const char* tokens;
};

// Every list ends with 76 (End), even for empty or comment-only input. A minus sign is its own
// token, so "-5" is 74 then 55. "1e5" has no exponent and splits into 1 and the word e5. "1.2.3"
// and a dotted address each become one 77 (Error) token carrying the whole text.
TEST(LexerTest, TokenLists) {
  const LexCase cases[] = {
      {"", "76"},
      {"  \t\n -- only a comment", "76"},
      {"select * from Users;", "6[select] 72 7[from] 53[Users] 64 76"},
      {"Integer INTEGER int boolean", "47[Integer] 47[INTEGER] 47[int] 49[boolean] 76"},
      {"table Default json", "29[table] 18[Default] 51[json] 76"},
      {"a-b", "53[a] 74 53[b] 76"},
      {"-5", "74 55(5.000000) 76"},
      {"a -- note\nb", "53[a] 53[b] 76"},
      {"'it\\'s'", "54[it's] 76"},
      {"'say \"hi\"'", "54[say \"hi\"] 76"},
      {"\"a'b\"", "54[a'b] 76"},
      {"''", "54[] 76"},
      {"'abc", "77[Unterminated string] 76"},
      {"'abc\\", "77[Unterminated string] 76"},
      {"1.5 007 7.", "55(1.500000) 55(7.000000) 55(7.000000) 76"},
      {"1.2.3", "77[1.2.3] 76"},
      {"127.0.0.1", "77[127.0.0.1] 76"},
      {"1e5", "55(1.000000) 53[e5] 76"},
      {"!x", "77[!] 53[x] 76"},
      {"a!=b", "53[a] 67 53[b] 76"},
      {"<> <= >= < >", "68 69 70 71 68 69 76"},
      {"# $ ~", "77[#] 77[$] 77[~] 76"},
      {"_id x_1 _", "53[_id] 53[x_1] 53[_] 76"},
      {"( ) [ ] { } , : ; . = * + /", "58 59 60 61 56 57 62 63 64 65 66 72 73 75 76"},
      {"\xC3\xA9t\xC3\xA9", "77[\xC3\xA9] 53[t\xC3\xA9] 76"},       // a word cannot begin with a non-ASCII letter
      {"caf\xC3\xA9\xC2\xB2 x", "53[caf\xC3\xA9\xC2\xB2] 53[x] 76"},  // but may hold letters and No digits after it
      {"a\xE2\x80\x83" "b\xC2\xA0" "c", "53[a] 53[b] 53[c] 76"},          // em space and no-break space are blanks
      {"u\xC5\xBF" "e", "2[u\xC5\xBF" "e] 76"},                          // long s upper-cases to S: the keyword USE
      {"stra\xC3\x9F" "e", "53[stra\xC3\x9F" "e] 76"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lex(c.text), c.tokens);
  }
}

TEST(LexerTest, StringEscapes) {
  const auto tokens = Lexer("'a\\tb\\nc\\rd\\qe\\\\f\\\"g'").tokenize();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].text(), "a\tb\nc\rdqe\\f\"g");
  // A raw newline inside quotes is kept as part of the string rather than ending it.
  EXPECT_EQ(Lexer("'line one\nline two'").tokenize()[0].text(), "line one\nline two");
}

TEST(LexerTest, DigitStringTooLongForADoubleReadsAsInfinity) {
  // Four hundred nines overflow a double; the lexer still yields a Number holding infinity rather
  // than an Error token.
  const auto tokens = Lexer(std::string(400, '9')).tokenize();
  ASSERT_EQ(tokens[0].kind, K::Number);
  EXPECT_TRUE(std::isinf(tokens[0].number()));
}

TEST(LexerTest, PositionsCountFromTheStartOfTheText) {
  // Lines and columns start at 1 and a tab counts as one column, so b after the tab is at 2:2. The
  // End token, tokens[4], sits one column past the last character c, which is at 2:6.
  const auto tokens = Lexer("  a -- note\n\tb - c").tokenize();
  ASSERT_EQ(tokens.size(), 5u);
  EXPECT_EQ(position(tokens[0]), "1:3");
  EXPECT_EQ(position(tokens[1]), "2:2");
  EXPECT_EQ(tokens[2].kind, K::Minus);
  EXPECT_EQ(position(tokens[2]), "2:4");
  EXPECT_EQ(position(tokens[4]), "2:7");
}

TEST(LexerTest, InvalidUtf8AndNulBytesBecomeErrorTokens) {
  // The length argument keeps the NUL byte, where a plain C string would end. The four bytes lex
  // as a, Error, Error, b, then End.
  const std::string text("a\xFF\0b", 4);
  const auto tokens = Lexer(text).tokenize();
  ASSERT_EQ(tokens.size(), 5u);
  EXPECT_EQ(tokens[1].kind, K::Error);
  EXPECT_EQ(tokens[2].kind, K::Error);
  EXPECT_EQ(tokens[4].kind, K::End);
}

TEST(LexerTest, SkipLeadingCommentLines) {
  // Whole leading lines that start, after blanks, with -- or // are dropped, together with the
  // blanks before the first real line. That line and everything after it, trailing comments
  // included, come back unchanged. A lone - or / is not a comment.
  const std::pair<const char*, const char*> cases[] = {
      {"-- note", ""},
      {"  // note\n  ", ""},
      {"-- one\n// two\nSELECT 1", "SELECT 1"},
      {"  -- note\r\n  USE shop; -- trailing", "USE shop; -- trailing"},
      {"USE shop", "USE shop"},
      {"- 1", "- 1"},
      {"/ x", "/ x"},
  };
  for (const auto& [text, rest] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(skip_leading_comment_lines(text), rest);
  }
}

}  // namespace
}  // namespace norvane::cli
