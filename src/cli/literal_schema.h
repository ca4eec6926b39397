// Table schemas of CREATE TABLE: a brace-enclosed list of columns, each described by a
// quoted string of type and constraint words ({id: 'INT AUTO INCREMENT', email:
// 'VARCHAR(120) UNIQUE'}). Offers the column types and constraints and the readers that
// build them from the statement's tokens. Forgiving: an entry whose description is not a
// quoted string is dropped, unknown words are ignored, unreadable sizes take defaults.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/lexer.h"

namespace norvane::cli {

struct ColumnType {
  enum class Kind : uint8_t { AutoIncrement, VarChar, Integer, Decimal, Boolean, DateTime, Json };

  Kind kind = Kind::VarChar;
  uint64_t max_length = 255;  // VarChar only
  uint8_t precision = 0;      // Decimal only
  uint8_t scale = 0;          // Decimal only

  static ColumnType auto_increment() { return {Kind::AutoIncrement, 0, 0, 0}; }
  static ColumnType varchar(uint64_t max_length) { return {Kind::VarChar, max_length, 0, 0}; }
  static ColumnType integer() { return {Kind::Integer, 0, 0, 0}; }
  static ColumnType decimal(uint8_t precision, uint8_t scale) { return {Kind::Decimal, 0, precision, scale}; }
  static ColumnType boolean() { return {Kind::Boolean, 0, 0, 0}; }
  static ColumnType date_time() { return {Kind::DateTime, 0, 0, 0}; }
  static ColumnType json() { return {Kind::Json, 0, 0, 0}; }

  bool operator==(const ColumnType&) const = default;
};

enum class ColumnConstraint : uint8_t { PrimaryKey, Unique, Required };

struct ColumnDef {
  std::string name;                             // as written
  ColumnType column_type;                       // VarChar(255) when no type word is given
  std::vector<ColumnConstraint> constraints;    // in the order written, repeats kept

  bool operator==(const ColumnDef&) const = default;
};

// Reads a schema starting at the "{" at `pos`; `pos` ends past the closing "}" (or at
// the End token when the schema is unterminated). Never fails.
std::vector<ColumnDef> parse_table_schema(const std::vector<Token>& tokens, size_t& pos);

// The type named by one description word (VARCHAR(n), DECIMAL(p,s), INT, INTEGER, BOOL,
// BOOLEAN, JSON, DATETIME, AUTO), in any letter case; nothing for any other word.
std::optional<ColumnType> parse_column_type(std::string_view word);

}  // namespace norvane::cli
