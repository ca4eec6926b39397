// Fuzzes the literal readers of statements: a value is read or refused with a message,
// never past the token list; a value read writes as JSON that reads back to the same
// value; a schema read from a "{" never runs past the list either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/lexer.h"
#include "cli/literal_schema.h"
#include "cli/literal_value.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvane::cli;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tokens = Lexer(text).tokenize();
  size_t pos = 0;
  const auto value = parse_json_value(tokens, pos);
  if (pos > tokens.size()) std::abort();
  if (!value) {
    if (value.error().message().empty()) std::abort();
  } else {
    if (pos == 0) std::abort();  // a value always consumes its tokens
    const auto reread = norvane::util::parse_json(norvane::util::to_json_text(*value));
    if (!reread || *reread != *value) std::abort();
  }
  if (tokens.front().kind == TokenKind::LeftBrace) {
    size_t schema_pos = 0;
    const auto columns = parse_table_schema(tokens, schema_pos);
    if (schema_pos > tokens.size() || columns.size() > tokens.size()) std::abort();
  }
  return 0;
}
