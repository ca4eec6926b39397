// Fuzzes the statement lexer and parser: any text yields a token list with exactly one
// End token at its end, and parses to a statement or a refusal that says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/lexer.h"
#include "cli/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvane::cli;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tokens = Lexer(text).tokenize();
  if (tokens.empty() || tokens.back().kind != TokenKind::End) std::abort();
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (tokens[i].kind == TokenKind::End) std::abort();
  }
  (void)skip_leading_comment_lines(text);
  if (tokens.front().kind == TokenKind::End) return 0;  // answered before parsing
  const auto statement = parse_statement(tokens);
  if (!statement) {
    if (statement.error().message().empty()) std::abort();
    return 0;
  }
  if (const auto* invalid = std::get_if<stmt::Invalid>(&*statement); invalid && invalid->message.empty()) std::abort();
  if (const auto* insert = std::get_if<stmt::Insert>(&*statement); insert && !insert->data.is_object()) std::abort();
  if (const auto* update = std::get_if<stmt::Update>(&*statement); update && !update->data.is_object()) std::abort();
  return 0;
}
