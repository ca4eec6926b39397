/*
 * Sorts JSON rows by one field by turning each field value into a byte string whose plain byte
 * comparison gives the order. value_sort_key writes a tag byte for the kind and then the value's
 * own bytes. compare_sort_keys and sort_rows compare nothing but those keys. sort_rows builds
 * every key once, sorts row indices stably and then moves the rows into their new order.
 */
#include "cli/order.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace norvane::cli {
namespace {

using nlohmann::json;

void append_number_key(std::string& key, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  // Negative doubles have every bit inverted and the others have only the sign bit flipped, so the
  // unsigned bits rise with the value: -1.0 becomes 0x400FFFFFFFFFFFFF, -0.0 becomes
  // 0x7FFFFFFFFFFFFFFF, 0.0 becomes 0x8000000000000000 and 1.0 becomes 0xBFF0000000000000.
  bits = (bits & 0x8000000000000000ULL) != 0 ? ~bits : (bits ^ 0x8000000000000000ULL);
  // The bytes are written most significant first, so byte order follows numeric order.
  for (int shift = 56; shift >= 0; shift -= 8) key.push_back(static_cast<char>((bits >> shift) & 0xFF));
}

const json* field_of(const json& row, const std::string& field) {
  // A row that is not an object has no fields and sorts like an absent field.
  if (!row.is_object()) return nullptr;
  auto it = row.find(field);
  return it == row.end() ? nullptr : &*it;
}

}  // namespace

std::string value_sort_key(const json* value) {
  std::string key;
  if (value == nullptr || value->is_null()) {
    key.push_back('\x00');
  } else if (value->is_boolean()) {
    key.push_back('\x01');
    key.push_back(value->get<bool>() ? '\x01' : '\x00');
  } else if (value->is_number()) {
    key.push_back('\x02');
    append_number_key(key, value->get<double>());
  } else if (value->is_string()) {
    key.push_back('\x03');
    // The raw text follows the tag with no terminator, so "ab" sorts before "abc", and values of
    // different kinds are decided by the tag byte alone.
    key += value->get_ref<const std::string&>();
  } else if (value->is_array()) {
    key.push_back('\x04');
  } else {
    key.push_back('\x05');
  }
  return key;
}

int compare_sort_keys(const json* a, const json* b) {
  // std::string compares its bytes as unsigned, the shorter first on a common prefix.
  return value_sort_key(a).compare(value_sort_key(b));
}

void sort_rows(std::vector<json>& rows, const SortSpec& spec) {
  if (rows.size() < 2) return;
  // Keys are built once per row; the stable sort then gives the same order as comparing
  // freshly built keys at every step.
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const auto& row : rows) keys.push_back(value_sort_key(field_of(row, spec.field)));
  std::vector<size_t> order(rows.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const bool descending = spec.direction == 1;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return descending ? keys[b] < keys[a] : keys[a] < keys[b];
  });
  std::vector<json> sorted;
  sorted.reserve(rows.size());
  // Rows are moved out of the input vector, which is then replaced whole.
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

}  // namespace norvane::cli
