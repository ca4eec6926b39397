/*
 * Formats and parses the ids of the unique-value rows. An id holds a column number and a block
 * number, separated by a colon after the prefix. Parsing fails unless both parts are whole decimal
 * numbers that fit a uint32_t.
 */
#include "storage/database/unique_value_rows.h"

#include <charconv>

namespace norvane::storage {

namespace {

// A decimal number that takes the whole text.
std::optional<uint32_t> number_of(std::string_view digits) {
  uint32_t n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string unique_values_row_id(UniqueValuesRow row) {
  return std::string(kUniqueValuesRowPrefix) + std::to_string(row.column) + ":" + std::to_string(row.block);
}

std::optional<UniqueValuesRow> unique_values_row_of(std::string_view id) {
  if (!id.starts_with(kUniqueValuesRowPrefix)) return std::nullopt;
  const std::string_view rest = id.substr(kUniqueValuesRowPrefix.size());
  // Splits at the first colon after the prefix. So "__unique_values:2:17" gives {2, 17}, while
  // "__unique_values:2:1:7" fails because "1:7" is not a number.
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto column = number_of(rest.substr(0, colon));
  const auto block = number_of(rest.substr(colon + 1));
  if (!column || !block) return std::nullopt;
  return UniqueValuesRow{*column, *block};
}

}  // namespace norvane::storage
