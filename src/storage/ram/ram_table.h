// RamTable: one table of a RAM database. Rows are stored bytes (a record's compact JSON
// text, or its compressed frame) under their id, and the table remembers the order in
// which keys were first stored: a key stored again keeps its place, a removed key leaves
// the order entirely.
//
// The table also keeps its share of the store's memory estimate up to date, so the
// store never has to walk its rows to test the memory limit.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/string_hash.h"

namespace norvane::storage {

using util::StringMap;

class RamTable {
 public:
  using RowView = std::pair<std::string_view, std::string_view>;

  // Fixed estimate of a table's bookkeeping, and of each row and each order entry,
  // beside their key and value bytes.
  static constexpr uint64_t kTableOverhead = 72;
  static constexpr uint64_t kRowOverhead = 48;
  static constexpr uint64_t kOrderEntryOverhead = 24;

  // A stored value, and whether it is known to be this engine's own compact JSON text
  // of the record (written by insert or update), which reads can hand out unparsed.
  struct Row {
    std::string bytes;
    bool canonical_json = false;
  };

  // The stored bytes of `key`, or nullptr.
  const std::string* get(std::string_view key) const;
  const Row* get_row(std::string_view key) const;
  // Stores `value` under `key`; a new key goes to the end of the order.
  void put(std::string_view key, std::string value, bool canonical_json = false);
  // True when the key was present.
  bool remove(std::string_view key);
  // (key, stored bytes) for every key, in insertion order.
  std::vector<RowView> rows_in_order() const;

  size_t row_count() const { return rows_.size(); }
  const std::vector<std::string>& order() const { return order_; }
  // 72 + per row (key + value + 48) + per order entry (key + 24).
  uint64_t memory_bytes() const { return memory_bytes_; }

 private:
  std::vector<std::string> order_;
  StringMap<Row> rows_;
  uint64_t memory_bytes_ = kTableOverhead;
};

}  // namespace norvane::storage
