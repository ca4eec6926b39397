/*
 * Builds the column definitions of CREATE TABLE from the statement's tokens. parse_table_schema
 * walks from the opening brace and pairs each identifier with the quoted string after it. It hands
 * that string to build_column, which splits it on white space, upper-cases each word and sorts it
 * into a type or a constraint. Type words go through parse_column_type, whose VARCHAR and DECIMAL
 * branches read their sizes from the parentheses with the helpers above it. No path reports an
 * error: bad input falls back to a default or is skipped.
 */
#include "cli/literal_schema.h"

#include <limits>

#include "util/number_text.h"
#include "util/unicode.h"

namespace norvane::cli {
namespace {

// The text between the first "(" and the first ")" of `word`; nothing when either is
// missing or they stand in the wrong order.
std::optional<std::string_view> parenthesised(std::string_view word) {
  // Only the first "(" and the first ")" count, so "VARCHAR(1)(2)" reads "1", while "VARCHAR)("
  // has its close before its open and gives nothing.
  const size_t open = word.find('(');
  const size_t close = word.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return word.substr(open + 1, close - open - 1);
}

ColumnType varchar_type(std::string_view word) {
  constexpr uint64_t kDefaultLength = 255;
  const auto inner = parenthesised(word);
  // Plain "VARCHAR" means length 255, and so does a length that parse_unsigned_decimal cannot
  // read.
  if (!inner) return ColumnType::varchar(kDefaultLength);
  const auto length = util::parse_unsigned_decimal(*inner);
  return ColumnType::varchar(length.value_or(kDefaultLength));
}

std::optional<uint8_t> decimal_part(std::string_view piece) {
  const auto value = util::parse_unsigned_decimal(util::trim_white_space(piece));
  // A part above 255 cannot fit the uint8_t fields, so it counts as unreadable.
  if (!value || *value > std::numeric_limits<uint8_t>::max()) return std::nullopt;
  return static_cast<uint8_t>(*value);
}

ColumnType decimal_type(std::string_view word) {
  const ColumnType fallback = ColumnType::decimal(10, 2);
  const auto inner = parenthesised(word);
  if (!inner) return fallback;
  const size_t comma = inner->find(',');
  // Exactly one comma is required: "DECIMAL(8,3)" gives precision 8 and scale 3, while
  // "DECIMAL(8)", "DECIMAL(8,3,1)" or any unreadable part give the 10,2 fallback.
  if (comma == std::string_view::npos || inner->find(',', comma + 1) != std::string_view::npos) return fallback;
  const auto precision = decimal_part(inner->substr(0, comma));
  const auto scale = decimal_part(inner->substr(comma + 1));
  if (!precision || !scale) return fallback;
  return ColumnType::decimal(*precision, *scale);
}

ColumnDef build_column(std::string name, std::string_view description) {
  ColumnDef column{std::move(name), ColumnType::varchar(255), {}};
  // Words are matched in turn, so a later type word replaces an earlier one ('INT JSON' ends as
  // Json) while constraints pile up. "AUTO" or "INCREMENT" alone is enough for AutoIncrement, and
  // KEY in 'PRIMARY KEY' matches nothing and is skipped.
  for (const std::string_view word : util::split_white_space(description)) {
    const std::string upper = util::to_upper_full(word);
    if (upper == "AUTO" || upper == "INCREMENT") {
      column.column_type = ColumnType::auto_increment();
    } else if (upper == "UNIQUE") {
      column.constraints.push_back(ColumnConstraint::Unique);
    } else if (upper == "PRIMARY") {
      column.constraints.push_back(ColumnConstraint::PrimaryKey);
    } else if (upper == "REQUIRED") {
      column.constraints.push_back(ColumnConstraint::Required);
    } else if (auto type = parse_column_type(upper)) {
      column.column_type = *type;
    }
  }
  return column;
}

}  // namespace

std::optional<ColumnType> parse_column_type(std::string_view word) {
  const std::string upper = util::to_upper_full(word);
  if (upper.starts_with("VARCHAR")) return varchar_type(upper);
  if (upper.starts_with("DECIMAL")) return decimal_type(upper);
  if (upper == "INT" || upper == "INTEGER") return ColumnType::integer();
  if (upper == "BOOL" || upper == "BOOLEAN") return ColumnType::boolean();
  if (upper == "JSON") return ColumnType::json();
  if (upper == "DATETIME") return ColumnType::date_time();
  if (upper == "AUTO" || upper == "AUTO INCREMENT") return ColumnType::auto_increment();
  return std::nullopt;
}

std::vector<ColumnDef> parse_table_schema(const std::vector<Token>& tokens, size_t& pos) {
  std::vector<ColumnDef> columns;
  const auto kind_at = [&](size_t index) {
    // Past the list this reports End, so the lookahead checks below never index beyond it.
    return index < tokens.size() ? tokens[index].kind : TokenKind::End;
  };
  // The token here is taken to be "{" without a check; CREATE TABLE parsing tests for it before
  // calling.
  ++pos;  // the "{"
  while (pos < tokens.size() && kind_at(pos) != TokenKind::End) {
    const Token& token = tokens[pos];
    if (token.kind == TokenKind::RightBrace) {
      ++pos;
      break;
    }
    // Keywords are not Identifier tokens, so a column named like a keyword is skipped here, and
    // its quoted description is skipped on the next pass.
    if (token.kind != TokenKind::Identifier) {
      ++pos;  // fits nowhere in a schema
      continue;
    }
    ++pos;
    if (kind_at(pos) == TokenKind::Colon) ++pos;
    // A name with no quoted description after it yields no column; the colon and the comma are
    // both optional.
    if (kind_at(pos) == TokenKind::QuotedString) {
      columns.push_back(build_column(token.text(), tokens[pos].text()));
      ++pos;
    }
    if (kind_at(pos) == TokenKind::Comma) ++pos;
  }
  return columns;
}

}  // namespace norvane::cli
