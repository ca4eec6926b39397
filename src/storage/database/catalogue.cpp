/*
 * Encodes and decodes the catalogue's rows with util::BinaryWriter and BinaryReader: a count, then
 * each name, and in the two maps a value after each name. It also reads the number after a
 * generated id's last underscore. Each decoder stops at the first reader error and returns its
 * text.
 */
#include "storage/database/catalogue.h"

#include "util/binary_codec.h"

namespace norvane::storage {

namespace {

template <class Map, class WriteValue>
std::string encode_map(const Map& map, WriteValue write_value) {
  std::string out;
  util::BinaryWriter w(out);
  w.count(map.size());
  for (const auto& [name, value] : map) {
    w.text(name);
    write_value(w, value);
  }
  return out;
}

template <class Map, class ReadValue>
std::expected<Map, std::string> decode_map(std::string_view bytes, ReadValue read_value) {
  util::BinaryReader r(bytes);
  auto n = r.count();
  if (!n) return std::unexpected(n.error());
  Map map;
  for (uint64_t i = 0; i < *n; ++i) {
    auto name = r.text();
    if (!name) return std::unexpected(name.error());
    auto value = read_value(r);
    if (!value) return std::unexpected(value.error());
    // A name repeated in the bytes keeps its last value, so the map can end up smaller than the
    // count read.
    map.insert_or_assign(std::move(*name), *value);
  }
  return map;
}

}  // namespace

std::string encode_table_set(const TableSet& tables) {
  std::string out;
  util::BinaryWriter w(out);
  w.count(tables.size());
  for (const auto& name : tables) w.text(name);
  return out;
}

std::string encode_auto_ids(const AutoIdMap& auto_ids) {
  return encode_map(auto_ids, [](util::BinaryWriter& w, uint64_t v) { w.u64(v); });
}

std::string encode_row_counts(const RowCountMap& row_counts) {
  return encode_map(row_counts, [](util::BinaryWriter& w, int64_t v) { w.i64(v); });
}

std::expected<TableSet, std::string> decode_table_set(std::string_view bytes) {
  util::BinaryReader r(bytes);
  auto n = r.count();
  if (!n) return std::unexpected(n.error());
  TableSet tables;
  for (uint64_t i = 0; i < *n; ++i) {
    auto name = r.text();
    if (!name) return std::unexpected(name.error());
    // Repeated names collapse into one entry of the set.
    tables.insert(std::move(*name));
  }
  return tables;
}

std::expected<AutoIdMap, std::string> decode_auto_ids(std::string_view bytes) {
  return decode_map<AutoIdMap>(bytes, [](util::BinaryReader& r) { return r.u64(); });
}

std::expected<RowCountMap, std::string> decode_row_counts(std::string_view bytes) {
  return decode_map<RowCountMap>(bytes, [](util::BinaryReader& r) { return r.i64(); });
}

std::optional<uint64_t> generated_id_number(std::string_view id) {
  // The last underscore is used, so "order_line_7" gives 7.
  const size_t underscore = id.rfind('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  std::string_view digits = id.substr(underscore + 1);
  // Only one leading "+" is dropped: "_+" leaves no digits and gives nullopt.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // This rejects any digit that would push `n * 10 + d` past UINT64_MAX: with
    // 1844674407370955161 read so far, a final 5 gives UINT64_MAX, while a final 6 returns
    // nullopt.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace norvane::storage
