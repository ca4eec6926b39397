#include "storage/ram/ram_table.h"

#include <algorithm>

namespace norvane::storage {

const std::string* RamTable::get(std::string_view key) const {
  auto it = rows_.find(key);
  return it == rows_.end() ? nullptr : &it->second;
}

void RamTable::put(std::string_view key, std::string value) {
  auto it = rows_.find(key);
  if (it == rows_.end()) {
    memory_bytes_ += 2 * key.size() + value.size() + kRowOverhead + kOrderEntryOverhead;
    order_.emplace_back(key);
    rows_.emplace(std::string(key), std::move(value));
    return;
  }
  memory_bytes_ = memory_bytes_ - it->second.size() + value.size();
  it->second = std::move(value);
}

bool RamTable::remove(std::string_view key) {
  auto it = rows_.find(key);
  if (it == rows_.end()) return false;
  const std::string owned_key(key);  // `key` may view storage that the erasures below free
  memory_bytes_ -= owned_key.size() + it->second.size() + kRowOverhead;
  rows_.erase(it);
  const size_t before = order_.size();
  std::erase(order_, owned_key);
  memory_bytes_ -= (before - order_.size()) * (owned_key.size() + kOrderEntryOverhead);
  return true;
}

std::vector<RamTable::RowView> RamTable::rows_in_order() const {
  std::vector<RowView> out;
  out.reserve(order_.size());
  for (const std::string& key : order_) {
    if (auto it = rows_.find(key); it != rows_.end()) out.emplace_back(it->first, it->second);
  }
  return out;
}

}  // namespace norvane::storage
