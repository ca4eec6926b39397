// The rows of "_sys_metadata" that keep the registry of unique values (the values each
// unique column holds): one per block of a column's values (constraints/unique_value_set.h),
// id "__unique_values:", the column's place among the unique columns of the "constraints"
// row, ":" and the block's number. Its value is the block's texts, each an unsigned 64-bit
// little-endian length and its bytes; empty once the block holds none, which reads as
// absent. The "constraints" row keeps the constraints and names the unique columns, each
// with an empty set of values; a row written before these rows existed holds the values
// itself, and they move to these rows the first time the registry changes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::storage {

inline constexpr std::string_view kUniqueValuesRowPrefix = "__unique_values:";

struct UniqueValuesRow {
  uint32_t column = 0;
  uint32_t block = 0;
  auto operator<=>(const UniqueValuesRow&) const = default;
};

std::string unique_values_row_id(UniqueValuesRow row);
// The column and block a row id names; nullopt when the id is not one of these rows.
std::optional<UniqueValuesRow> unique_values_row_of(std::string_view id);

}  // namespace norvane::storage
