// JSON literals written in statements: the record data of INSERT and UPDATE ... SET and
// the literal of each WHERE condition. The form is relaxed JSON: keys may be bare words
// (keywords included) or quoted strings, colons and commas are optional, strings take
// either quote, a minus sign before a number negates it. Every number becomes a float.
//
// A value that cannot be read (a bare word, a lone minus, a number too long for a
// double, a misplaced token) fails the statement rather than turning into null, and
// literals nest at most `kMaxLiteralDepth` levels. A missing closing brace or bracket
// ends the literal at the end of the statement.
#pragma once
#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/lexer.h"
#include "storage/db_error.h"

namespace norvane::cli {

inline constexpr size_t kMaxLiteralDepth = 64;

// True when `token` can begin a value: NULL, TRUE, FALSE, a quoted string, a number, a
// minus sign, "{" or "[".
bool can_begin_json_value(const Token& token);

// Reads one value at `pos` and advances past it. A token that cannot begin a value is
// refused with DbError::Corrupted ("Expected value") and left in place.
storage::DbResult<nlohmann::json> parse_json_value(const std::vector<Token>& tokens, size_t& pos);

// Reads an object starting at the "{" at `pos` and advances past it. The result is
// always an object; a later member replaces an earlier one of the same name.
storage::DbResult<nlohmann::json> parse_json_object(const std::vector<Token>& tokens, size_t& pos);

}  // namespace norvane::cli
