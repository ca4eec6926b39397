// ORDER BY of the statement language: a total order over JSON values through
// order-preserving byte keys, and a stable sort of rows by one field (looked up exactly,
// case-sensitive).
//
// Ascending order of kinds: absent and null (equal), false, true, numbers (as 64-bit
// floats, -0.0 just below 0.0), texts by their UTF-8 bytes, then all arrays (equal to each
// other), then all objects (equal to each other). Descending reverses the comparison, not
// the result, so rows with equal keys keep their input order in both directions.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvane::cli {

struct SortSpec {
  std::string field;
  uint8_t direction = 0;  // 0 ascending, 1 descending

  static SortSpec ascending(std::string field) { return SortSpec{std::move(field), 0}; }
  static SortSpec descending(std::string field) { return SortSpec{std::move(field), 1}; }
};

// The key of a value; nullptr stands for an absent field.
std::string value_sort_key(const nlohmann::json* value);

// Negative, zero or positive as the keys of `a` and `b` compare.
int compare_sort_keys(const nlohmann::json* a, const nlohmann::json* b);

void sort_rows(std::vector<nlohmann::json>& rows, const SortSpec& spec);

}  // namespace norvane::cli
