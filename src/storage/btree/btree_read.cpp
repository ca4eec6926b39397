// Reading operations of PagedBTree: point lookups and prefix scans. A lookup reads the
// pages on one root-to-leaf path; a scan reads each leaf of the prefix's range once.
#include <algorithm>

#include "storage/btree/paged_btree.h"
#include "storage/btree/tree_pages.h"

namespace norvane::storage::btree {
namespace {

// The newest entry of each key in one leaf that passes `wanted`, sorted by key.
template <class Wanted>
DbResult<std::vector<LeafEntryView>> newest_entries(const PageView& leaf, Wanted&& wanted, bool& past_range) {
  std::vector<LeafEntryView> entries;
  LeafReader reader(leaf.number(), leaf.body());
  while (true) {
    auto entry = reader.next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) break;
    if (wanted(**entry, past_range)) entries.push_back(**entry);
  }
  keep_newest_per_key(entries);
  return entries;
}

// Visits the leaves from the one that routes `prefix` to the last that can hold a key with
// the prefix, handing `emit` the newest entry of each matching key, leaf by leaf.
template <class Emit>
DbResult<void> scan_range(const io::MmapFile& file, uint32_t root, std::string_view prefix, Emit&& emit) {
  if (root == 0) return {};
  auto leaf = descend_to_leaf(file, root, prefix);
  if (!leaf) return std::unexpected(leaf.error());
  PageView current = *leaf;
  for (uint64_t steps = 0;;) {
    bool past_range = false;
    auto entries = newest_entries(
        current,
        [&](const LeafEntryView& e, bool& past) {
          if (has_prefix(e.key, prefix)) return true;
          if (key_less(prefix, e.key)) past = true;  // a larger key without the prefix: the range ends here
          return false;
        },
        past_range);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& entry : *entries) {
      if (auto ok = emit(entry); !ok) return ok;
    }
    if (past_range) return {};
    auto following = next_leaf(file, current, steps);
    if (!following) return std::unexpected(following.error());
    if (!*following) return {};
    current = **following;
  }
}

// Keeps the last of each run of equal keys (a later leaf holds the newer entry) and drops
// tombstones. `items` hold (key, tombstone flag, payload).
template <class Item, class KeyOf, class DeadOf>
void settle(std::vector<Item>& items, KeyOf key_of, DeadOf dead_of) {
  const bool ordered = std::adjacent_find(items.begin(), items.end(), [&](const Item& a, const Item& b) {
                         return !key_less(key_of(a), key_of(b));
                       }) == items.end();
  if (!ordered) {
    // Sorted by key, equal keys in visit order (a later leaf holds the newer entry).
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (key_of(items[a]) != key_of(items[b])) return key_less(key_of(items[a]), key_of(items[b]));
      return a < b;
    });
    std::vector<Item> sorted;
    sorted.reserve(items.size());
    for (size_t i : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
  }
  size_t out = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i + 1 < items.size() && key_of(items[i + 1]) == key_of(items[i])) continue;
    if (dead_of(items[i])) continue;
    if (out != i) items[out] = std::move(items[i]);
    ++out;
  }
  items.resize(out);
}

}  // namespace

DbResult<std::optional<std::string>> PagedBTree::get(const io::MmapFile& file, std::string_view key) const {
  if (root_page_ == 0) return std::nullopt;
  auto leaf = descend_to_leaf(file, root_page_, key);
  if (!leaf) return std::unexpected(leaf.error());
  auto newest = newest_entry_of(leaf->number(), leaf->body(), key);
  if (!newest) return std::unexpected(newest.error());
  if (!*newest || is_tombstone(**newest)) return std::nullopt;
  auto value = entry_value(file, **newest);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

DbResult<std::vector<KeyValue>> PagedBTree::scan_live_records(const io::MmapFile& file, std::string_view prefix) const {
  struct Item {
    std::string key;
    bool dead;
    std::string value;
  };
  std::vector<Item> items;
  auto scanned = scan_range(file, root_page_, prefix, [&](const LeafEntryView& entry) -> DbResult<void> {
    if (is_tombstone(entry)) {
      items.push_back({std::string(entry.key), true, {}});
      return {};
    }
    auto value = entry_value(file, entry);
    if (!value) return std::unexpected(value.error());
    items.push_back({std::string(entry.key), false, std::move(*value)});
    return {};
  });
  if (!scanned) return std::unexpected(scanned.error());
  settle(items, [](const Item& i) -> std::string_view { return i.key; }, [](const Item& i) { return i.dead; });
  std::vector<KeyValue> out;
  out.reserve(items.size());
  for (auto& item : items) out.emplace_back(std::move(item.key), std::move(item.value));
  return out;
}

DbResult<std::vector<std::string>> PagedBTree::scan_live_keys(const io::MmapFile& file, std::string_view prefix) const {
  std::vector<std::pair<std::string, bool>> items;
  auto scanned = scan_range(file, root_page_, prefix, [&](const LeafEntryView& entry) -> DbResult<void> {
    items.emplace_back(std::string(entry.key), is_tombstone(entry));
    return {};
  });
  if (!scanned) return std::unexpected(scanned.error());
  settle(items, [](const auto& i) -> std::string_view { return i.first; }, [](const auto& i) { return i.second; });
  std::vector<std::string> out;
  out.reserve(items.size());
  for (auto& item : items) out.push_back(std::move(item.first));
  return out;
}

}  // namespace norvane::storage::btree
