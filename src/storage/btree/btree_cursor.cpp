#include "storage/btree/btree_cursor.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "storage/btree/tree_pages.h"
#include "util/assert.h"

namespace norvane::storage::btree {
namespace {

// The last entry of a leaf, kept (as a copy) until the next leaf shows whether it holds a
// newer entry of the same key.
struct HeldEntry {
  bool present = false;
  bool dead = false;
  std::string key;
  std::string value;                  // inline bytes
  std::optional<OverflowRef> overflow;

  void hold(const LeafEntryView& entry) {
    present = true;
    dead = is_tombstone(entry);
    key.assign(entry.key);
    overflow = entry.overflow;
    if (!dead && !overflow) value.assign(entry.value);
  }
};

// Leaves lie anywhere in the file, so the hardware does not fetch them ahead. The walk asks
// for each leaf whole two leaves before it reads it, so that it arrives during the
// visitor's work instead of one memory round trip at a time as its entries are read (one
// leaf ahead, a part of it was still on its way).
void prefetch_page(const io::MmapFile& file, uint32_t page) {
  if (page != 0) prefetch_lines(file.page(page));
}

// Keys strictly rising, each with the prefix: what a leaf's settled entries are.
[[maybe_unused]] bool settled_in_order(const std::vector<LeafEntryView>& entries, std::string_view prefix) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!has_prefix(entries[i].key, prefix) || (i > 0 && !key_less(entries[i - 1].key, entries[i].key))) return false;
  }
  return true;
}

class RangeWalker {
 public:
  RangeWalker(const io::MmapFile& file, std::string_view prefix, const LiveEntryVisitor& visit)
      : file_(file), prefix_(prefix), visit_(visit) {}

  DbResult<void> run(uint32_t root) {
    auto leaf = descend_to_leaf(file_, root, prefix_);
    if (!leaf) return std::unexpected(leaf.error());
    PageView current = *leaf;
    for (uint64_t steps = 0;;) {
      bool past_range = false;
      // Two leaves ahead: the next one was asked for while the one before was read (the
      // first time it is asked for now), so its link to the one after is at hand.
      const uint32_t ahead = current.next();
      if (steps == 0) prefetch_page(file_, ahead);
      if (ahead != 0) {
        if (auto view = PageView::trusted(ahead, file_.page(ahead))) prefetch_page(file_, view->next());
      }
      auto settled = settle_leaf(current, past_range);
      if (!settled) return std::unexpected(settled.error());
      if (stopped_) return {};
      if (past_range) break;
      auto following = next_leaf(file_, current, steps);
      if (!following) return std::unexpected(following.error());
      if (!*following) break;
      current = **following;
    }
    if (held_.present && !held_.dead) return emit_held();
    return {};
  }

 private:
  // The newest entry of each key of the range in one leaf, in key order, then handed on:
  // all but the last at once, the last held back for the next leaf. A leaf whose keys rise
  // strictly (every leaf the tree splits or fills in order) needs no sort.
  DbResult<void> settle_leaf(const PageView& leaf, bool& past_range) {
    entries_.clear();
    if (auto read = leaf_entries(leaf.number(), leaf.body(), entries_); !read) return read;
    size_t kept = 0;
    bool rising = true;
    for (size_t i = 0; i < entries_.size(); ++i) {
      const std::string_view key = entries_[i].key;
      if (has_prefix(key, prefix_)) {
        if (kept != 0 && rising && !key_less(entries_[kept - 1].key, key)) rising = false;
        // Moved only when an entry before it was left out: most leaves keep every entry.
        if (kept != i) entries_[kept] = entries_[i];
        ++kept;
      } else if (key_less(prefix_, key)) {
        past_range = true;  // a larger key without the prefix: the range ends in this leaf
      }
    }
    entries_.resize(kept);
    if (entries_.empty()) return {};
    if (!rising) keep_newest_per_key(entries_);
    NORVANE_ASSERT(settled_in_order(entries_, prefix_));

    if (held_.present) {
      const std::string_view first = entries_.front().key;
      if (first == held_.key) {
        held_.present = false;  // this leaf holds a newer entry of the same key
      } else if (key_less(held_.key, first)) {
        if (!held_.dead) {
          if (auto ok = emit_held(); !ok || stopped_) return ok;
        }
        held_.present = false;
      } else {
        return std::unexpected(page_fault(leaf.number(), "leaf keys go backwards along the chain"));
      }
    }
    // Whatever was held is handed on or dropped: the visitor sees each key once, rising.
    NORVANE_ASSERT(!held_.present && !stopped_);
    for (size_t i = 0; i + 1 < entries_.size(); ++i) {
      const LeafEntryView& entry = entries_[i];
      if (is_tombstone(entry)) continue;
      if (entry.overflow) {
        auto value = read_overflow(file_, *entry.overflow);
        if (!value) return std::unexpected(value.error());
        overflow_value_ = std::move(*value);
        if (!visit_(entry.key, overflow_value_)) return stop();
      } else if (!visit_(entry.key, entry.value)) {
        return stop();
      }
    }
    held_.hold(entries_.back());
    return {};
  }

  DbResult<void> emit_held() {
    NORVANE_ASSERT(held_.present && !held_.dead && !stopped_);
    if (held_.overflow) {
      auto value = read_overflow(file_, *held_.overflow);
      if (!value) return std::unexpected(value.error());
      held_.value = std::move(*value);
    }
    if (!visit_(held_.key, held_.value)) return stop();
    return {};
  }

  DbResult<void> stop() {
    stopped_ = true;
    return {};
  }

  const io::MmapFile& file_;
  std::string_view prefix_;
  const LiveEntryVisitor& visit_;
  std::vector<LeafEntryView> entries_;
  std::string overflow_value_;
  HeldEntry held_;
  bool stopped_ = false;
};

}  // namespace

DbResult<void> for_each_live_entry(const PagedBTree& tree, const io::MmapFile& file, std::string_view prefix,
                                   const LiveEntryVisitor& visit) {
  if (tree.root_page() == 0) return {};
  RangeWalker walker(file, prefix, visit);
  return walker.run(tree.root_page());
}

}  // namespace norvane::storage::btree
