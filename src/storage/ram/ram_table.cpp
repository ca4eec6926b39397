/*
 * Keeps a table's rows in a key-to-row map plus a vector of keys in insertion order, with a byte
 * estimate that put and remove keep current. rows_in_order walks the vector and skips any key
 * missing from the map.
 */
#include "storage/ram/ram_table.h"

#include <algorithm>

namespace norvane::storage {

const std::string* RamTable::get(std::string_view key) const {
  const Row* row = get_row(key);
  return row == nullptr ? nullptr : &row->bytes;
}

const RamTable::Row* RamTable::get_row(std::string_view key) const {
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : &it->second;
}

void RamTable::put(std::string_view key, std::string value, bool canonical_json) {
  // One lookup for both cases: the slot is made (empty) when the key is new.
  auto [it, inserted] = rows_.try_emplace(std::string(key));
  if (inserted) {
    // A new key is counted twice, once in the map and once in order_. For example, key "users_1"
    // with a 20-byte value adds 14 + 20 + both overheads. A replacement only swaps value sizes and
    // keeps the key's place in order_.
    memory_bytes_ += 2 * key.size() + value.size() + kRowOverhead + kOrderEntryOverhead;
    order_.emplace_back(key);
  } else {
    memory_bytes_ = memory_bytes_ - it->second.bytes.size() + value.size();
  }
  it->second = Row{std::move(value), canonical_json};
}

bool RamTable::remove(std::string_view key) {
  auto it = rows_.find(key);
  if (it == rows_.end()) return false;
  const std::string owned_key(key);  // `key` may view storage that the erasures below free
  memory_bytes_ -= owned_key.size() + it->second.bytes.size() + kRowOverhead;
  rows_.erase(it);
  const size_t before = order_.size();
  // std::erase drops every entry equal to the key, and the drop in size says how many order
  // entries to uncount.
  std::erase(order_, owned_key);
  memory_bytes_ -= (before - order_.size()) * (owned_key.size() + kOrderEntryOverhead);
  return true;
}

std::vector<RamTable::RowView> RamTable::rows_in_order() const {
  std::vector<RowView> out;
  out.reserve(order_.size());
  for (const std::string& key : order_) {
    if (auto it = rows_.find(key); it != rows_.end()) out.emplace_back(it->first, it->second.bytes);
  }
  return out;
}

}  // namespace norvane::storage
