// What the insert's asserts check its plan against: the key order a split or a move sets,
// the page limits of every planned page, and the plan's agreement with the pages the insert
// writes. Each is true when it holds. Inline, so that a build without asserts, where the
// asserts do not evaluate them, holds no code of them.
#pragma once
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "storage/btree/insert_plan.h"

namespace norvane::storage::btree {

// Every key of `below` is smaller than `separator` and no key of `from` is: the two sides
// of a separator a split or a move sets.
inline bool separates(std::span<const Slot> below, std::string_view separator, std::span<const Slot> from) {
  auto is_below = [&](const Slot& slot) { return key_less(slot.key, separator); };
  return std::all_of(below.begin(), below.end(), is_below) && std::none_of(from.begin(), from.end(), is_below);
}
// A planned leaf within the page limits: at most 50 entries in at most `byte_limit` bytes,
// and its body holds exactly the entries and bytes its header and `leaf_used` say.
inline bool leaf_within(const PlannedPage& planned, uint32_t byte_limit) {
  const BTreePage& image = planned.image;
  if (image.page_type != kLeafPage || image.count > kMaxLeafEntries || planned.leaf_used > byte_limit) return false;
  auto extent = leaf_extent(planned.page, image.data);
  return extent && extent->used == planned.leaf_used && extent->count == image.count;
}

// Keys strictly rising: what the slots of a leaf are once compacted and ordered by key.
inline bool strictly_rising(std::span<const Slot> slots) {
  return std::adjacent_find(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
           return !key_less(a.key, b.key);
         }) == slots.end();
}

// A planned page within the page limits: a leaf of at most 50 entries that fit its body,
// an internal node of at most 40 keys whose terminating record lies inside its body.
inline bool within_limits(const PlannedPage& planned) {
  if (planned.rank == io::PageRank::Leaf) return leaf_within(planned, kBodySize);
  if (planned.image.page_type != kInternalPage || planned.image.count > kMaxInternalKeys) return false;
  auto records = read_branch_records(planned.page, planned.image.data);
  return records && records->size() == planned.image.count + size_t{1};
}

// The plan agrees with the pages the insert will write: the pages it allocates (the value's
// chain past the pages it keeps, and its new nodes) are exactly the freed pages it took and
// the pages it grows the file by, each once; the pages it changes (the kept chain pages
// among them) are none of those, each once; the chain it frees is none of them either; every planned page is within the limits; the root is the old one
// or a new page.
inline bool plan_agrees(const InsertPlan& plan, const NewEntry& fresh, uint32_t old_root) {
  if (plan.chain.size() != fresh.chain_pages()) return false;
  if (fresh.overflow && fresh.overflow->first_page != plan.chain.front()) return false;
  if (plan.kept > plan.chain.size()) return false;
  std::vector<uint32_t> allocated(plan.chain.begin() + static_cast<std::ptrdiff_t>(plan.kept), plan.chain.end());
  for (const auto& planned : plan.new_pages) allocated.push_back(planned.page);
  std::vector<uint32_t> sources(plan.reused);
  if (plan.next_new_page < plan.first_new_page) return false;
  for (uint32_t page = plan.first_new_page; page < plan.next_new_page; ++page) sources.push_back(page);
  std::sort(allocated.begin(), allocated.end());
  std::sort(sources.begin(), sources.end());
  if (allocated != sources) return false;
  if (std::any_of(plan.reused.begin(), plan.reused.end(), [&](uint32_t page) { return page >= plan.first_new_page; })) {
    return false;
  }
  std::vector<uint32_t> pages(allocated);
  auto existing = [&](uint32_t page) {
    return page != 0 && page < plan.first_new_page && !std::binary_search(allocated.begin(), allocated.end(), page);
  };
  for (size_t i = 0; i < plan.kept; ++i) {
    if (!existing(plan.chain[i])) return false;
    pages.push_back(plan.chain[i]);
  }
  for (const auto& planned : plan.rewrites) {
    if (!existing(planned.page)) return false;
    pages.push_back(planned.page);
  }
  if (plan.append) {
    const InPlaceAppend& append = *plan.append;
    if (!existing(append.page)) return false;
    if (append.count > kMaxLeafEntries || append.used + fresh.size > kLeafAppendLimit) return false;
    pages.push_back(append.page);
  }
  pages.insert(pages.end(), plan.freed.begin(), plan.freed.end());
  std::sort(pages.begin(), pages.end());
  if (std::adjacent_find(pages.begin(), pages.end()) != pages.end()) return false;
  if (!std::all_of(plan.new_pages.begin(), plan.new_pages.end(), within_limits) ||
      !std::all_of(plan.rewrites.begin(), plan.rewrites.end(), within_limits)) {
    return false;
  }
  return plan.root == old_root || (!plan.new_pages.empty() && plan.root == plan.new_pages.back().page);
}

}  // namespace norvane::storage::btree
