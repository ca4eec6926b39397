// PagedBTree::insert. An insertion is planned first (every page it will write is built and
// checked while the file is untouched), then applied: the file grows once and the pages go
// to the page cache, leaves with rank Leaf and internal nodes with rank Inner. A full leaf
// first drops superseded entries, then gives entries to a sibling (leaf_moves.h), and
// splits only when neither has room. A split or a move changes several existing pages
// (leaves and their parent); they reach the file together, in the flush of the next sync.
#include <algorithm>
#include <cstring>

#include "storage/btree/insert_plan.h"
#include "storage/btree/leaf_moves.h"
#include "storage/btree/paged_btree.h"
#include "storage/btree/plan_checks.h"
#include "storage/btree/tree_pages.h"
#include "util/assert.h"

namespace norvane::storage::btree {

DbResult<void> build_leaf(std::vector<PlannedPage>& pages, uint32_t page, std::span<const Slot> slots,
                          const NewEntry& fresh, uint32_t next_leaf) {
  PlannedPage& planned = pages.emplace_back();
  planned.page = page;
  LeafBuilder builder(planned.image);
  for (const auto& slot : slots) {
    const bool fits = slot.stored != nullptr ? builder.append_stored(*slot.stored) : fresh.append_to(builder);
    if (!fits) return std::unexpected(DbError::database_full());
  }
  builder.finish(next_leaf);
  planned.leaf_used = builder.used();
  planned.leaf_chained = builder.chained();
  return {};
}

namespace {

// Where a split leaves the keys that come next, when the inserts so far are a run of
// growing keys: Left when the new key stays in the left page (the run goes on there),
// Right when it went alone to the new right page.
enum class Growth : uint8_t { None, Left, Right };

// The key bytes up to and including the last ':' (a posting's token and table, a
// record's table); the whole key when it has none.
std::string_view run_prefix(std::string_view key) {
  const size_t colon = key.rfind(':');
  return colon == std::string_view::npos ? key : key.substr(0, colon + 1);
}

// Whether the new key `sorted[fresh]` extends a run of growing keys: its predecessor is
// the leaf's latest entry, or the key before the predecessor is and the predecessor is of
// the new key's family. The second form covers numbered ids, which sort by digits: once
// ids gain a digit, each new one lands after an older id of fewer digits
// ("t_10010" after "t_1001", which follows the latest, "t_10009"). Requiring only a shared
// family would take every random id of one table for a run and leave its left leaves half
// empty for good.
bool extends_run(std::span<const Slot> sorted, size_t fresh, const LeafEntryView* latest) {
  if (latest == nullptr || fresh == 0) return false;
  if (sorted[fresh - 1].stored == latest) return true;
  return fresh >= 2 && sorted[fresh - 2].stored == latest &&
         run_prefix(sorted[fresh - 1].key) == run_prefix(sorted[fresh].key);
}

struct LeafSplit {
  size_t at = 0;  // the first slot of the right leaf
  Growth growth = Growth::None;
};

// Split index of sorted slots. The new largest key alone goes right (the left leaf keeps
// what the full leaf held, which fits unless that leaf broke the limits: a damaged one then
// splits by bytes). A new key that extends a run ends the left leaf, so that the run's later
// keys fill it and then meet the split above, while what follows moves right; that only when
// the left leaf keeps at least half the bytes. Otherwise the point nearest the byte middle
// where both halves fit (within `limit` bytes and 50 entries).
std::optional<LeafSplit> leaf_split_point(std::span<const Slot> sorted, size_t fresh, const LeafEntryView* latest) {
  uint64_t total = 0;
  for (const auto& slot : sorted) total += slot.size;
  if (fresh + 1 == sorted.size() && fresh <= kMaxLeafEntries && total - sorted[fresh].size <= kBodySize) {
    return LeafSplit{fresh, Growth::Right};
  }
  if (extends_run(sorted, fresh, latest)) {
    const size_t at = fresh + 1;
    uint64_t left = 0;
    for (size_t i = 0; i < at; ++i) left += sorted[i].size;
    const uint64_t right = total - left;
    if (2 * left >= total && left <= kBodySize && right <= kBodySize && at <= kMaxLeafEntries &&
        sorted.size() - at <= kMaxLeafEntries) {
      return LeafSplit{at, Growth::Left};
    }
  }
  for (uint32_t limit : {kLeafAppendLimit, kBodySize}) {
    std::optional<size_t> best;
    uint64_t best_gap = UINT64_MAX;
    uint64_t left = 0;
    for (size_t i = 1; i < sorted.size(); ++i) {
      left += sorted[i - 1].size;
      const uint64_t right = total - left;
      if (left > limit || right > limit || i > kMaxLeafEntries || sorted.size() - i > kMaxLeafEntries) continue;
      const uint64_t gap = left > right ? left - right : right - left;
      if (gap < best_gap) {
        best_gap = gap;
        best = i;
      }
    }
    if (best) return LeafSplit{*best, Growth::None};
  }
  return std::nullopt;
}

struct InternalSplit {
  size_t promoted = 0;  // the record whose key moves up
  Growth growth = Growth::None;
};

// Where an internal node of `records` (terminating record last) splits. When the keys grow
// at record `growing` (the child that takes the next keys) in the node's right half, the
// left node ends with that child, or keeps all but one key when it is the last: ascending
// keys then leave nodes of 39 keys, not 21. Else the count rule for small keys (41 keys:
// 21 left, 19 right), else the promoted record nearest the byte middle for which both
// halves fit.
std::optional<InternalSplit> internal_split_point(const std::vector<BranchRecord>& records,
                                                  std::optional<size_t> growing) {
  const size_t m_records = records.size();
  auto fits = [&](size_t m) {
    std::span<const BranchRecord> all(records);
    auto left = all.subspan(0, m);
    auto right = all.subspan(m + 1, m_records - 2 - m);
    return left.size() <= kMaxInternalKeys && right.size() <= kMaxInternalKeys && branch_bytes(left) <= kBodySize &&
           branch_bytes(right) <= kBodySize;
  };
  if (growing && *growing >= m_records / 2 && m_records >= 3) {
    const size_t m = std::min(*growing, m_records - 3);
    if (fits(m)) return InternalSplit{m, m == *growing ? Growth::Left : Growth::Right};
  }
  if (m_records - 1 == kMaxInternalKeys + 1 && fits(m_records / 2)) return InternalSplit{m_records / 2};
  std::optional<size_t> best;
  uint64_t best_gap = UINT64_MAX;
  for (size_t m = 1; m + 1 < m_records; ++m) {
    if (!fits(m)) continue;
    std::span<const BranchRecord> all(records);
    const uint64_t left = branch_bytes(all.subspan(0, m));
    const uint64_t right = branch_bytes(all.subspan(m + 1, m_records - 2 - m));
    const uint64_t gap = left > right ? left - right : right - left;
    if (gap < best_gap) {
      best_gap = gap;
      best = m;
    }
  }
  if (!best) return std::nullopt;
  return InternalSplit{*best};
}

// room.order := the indices of `slots` sorted by key, and by index within a key. A leaf's
// body is mostly one rising run (the keys a split or move laid out in order) followed by
// the entries appended since: only those are sorted, then the two are merged. Sorting all
// costs more, the keys sharing long prefixes.
void order_by_key(std::span<const Slot> slots, RewriteRoom& room) {
  auto& order = room.order;
  order.resize(slots.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  auto before = [&](uint32_t a, uint32_t b) {
    const int c = compare_keys(slots[a].key, slots[b].key);
    return c != 0 ? c < 0 : a < b;
  };
  const auto run_end = std::is_sorted_until(order.begin(), order.end(), before);
  if (run_end == order.end()) return;
  if (!std::is_sorted(run_end, order.end(), before)) std::sort(run_end, order.end(), before);
  auto& merged = room.merged;
  merged.resize(order.size());
  std::merge(order.begin(), run_end, run_end, order.end(), merged.begin(), before);
  order.swap(merged);
}

struct Split {
  std::string separator;
  uint32_t right_page;
  Growth growth = Growth::None;
};

// A full leaf's entries and the new one after the compaction: room.slots holds them all
// (stored order, the new one last), room.order by key and age, room.survives marks the
// newest entry of each key.
struct Compacted {
  size_t survivors = 0;
  uint64_t bytes = 0;  // what the survivors occupy
  const LeafEntryView* replaced = nullptr;  // the newest stored entry of the new one's key
};
DbResult<Compacted> compact(const PageView& leaf, const NewEntry& fresh, RewriteRoom& room) {
  auto& entries = room.entries;
  entries.clear();
  if (auto read = leaf_entries(leaf.number(), leaf.body(), entries); !read) return std::unexpected(read.error());
  // The slots sorted by key, and by age within a key, show each key's newest last.
  auto& slots = room.slots;
  slots.clear();
  for (const auto& entry : entries) slots.push_back({entry.key, &entry, entry.stored_size});
  slots.push_back({fresh.key, nullptr, fresh.size});
  order_by_key(slots, room);
  const auto& order = room.order;
  room.survives.assign(slots.size(), 0);
  Compacted out;
  for (size_t rank = 0; rank < order.size(); ++rank) {
    const uint32_t i = order[rank];
    if (rank + 1 < order.size() && slots[order[rank + 1]].key == slots[i].key) {
      // The new entry, the newest of its key, comes right after the entry it replaces.
      if (slots[order[rank + 1]].stored == nullptr) out.replaced = slots[i].stored;
      continue;
    }
    room.survives[i] = 1;
    out.bytes += slots[i].size;
    ++out.survivors;
  }
  return out;
}

// Splits the compacted leaf (room.kept, in key order) into the leaf and a new right page.
DbResult<Split> plan_leaf_split(const PageView& leaf, const NewEntry& fresh, size_t fresh_at,
                                const LeafEntryView* latest, InsertPlan& plan, RewriteRoom& room) {
  const std::span<const Slot> sorted(room.kept);
  auto split = leaf_split_point(sorted, fresh_at, latest);
  if (!split) return std::unexpected(DbError::database_full());
  const size_t at = split->at;
  NORVANE_ASSERT(at >= 1 && at < sorted.size() && separates(sorted.first(at), sorted[at].key, sorted.subspan(at)));
  const uint32_t right_page = plan.allocate();
  if (auto right = build_leaf(plan.new_pages, right_page, sorted.subspan(at), fresh, leaf.next()); !right) {
    return std::unexpected(right.error());
  }
  if (auto left = build_leaf(plan.rewrites, leaf.number(), sorted.first(at), fresh, right_page); !left) {
    return std::unexpected(left.error());
  }
  // The chain goes from the leaf to the new page and on to where the leaf led.
  NORVANE_ASSERT(plan.rewrites.back().image.next_leaf == right_page && plan.new_pages.back().image.next_leaf == leaf.next());
  return Split{std::string(sorted[at].key), right_page, split->growth};
}

// Plans the leaf's change: an in-place append, an in-place rewrite without superseded
// entries, a move to a sibling (`move`, given the full leaf), or a split of the compacted
// entries. `extent` is where the leaf's entries end.
template <class Move>
DbResult<std::optional<Split>> plan_leaf(const PageView& leaf, LeafExtent extent, const NewEntry& fresh,
                                         InsertPlan& plan, RewriteRoom& room, Move&& move) {
  // The common case first: a leaf with room takes the entry at the end of its entries, in
  // place. The entry it supersedes stays there, unread: its chain is freed.
  if (extent.count < kMaxLeafEntries && extent.used + fresh.size <= kLeafAppendLimit) {
    plan.append = InPlaceAppend{leaf.number(), extent.used, extent.count + 1, extent.chained};
    if (extent.chained) {
      auto newest = newest_entry_of(leaf.number(), leaf.body(), fresh.key);
      if (!newest) return std::unexpected(newest.error());
      if (*newest) plan.superseded = (*newest)->overflow;
    }
    return std::nullopt;
  }
  // Full: drop every entry a newer one of the same key supersedes, the new one included.
  auto compacted = compact(leaf, fresh, room);
  if (!compacted) return std::unexpected(compacted.error());
  // Older entries of the key were replaced before, their chains freed then.
  if (compacted->replaced != nullptr) plan.superseded = compacted->replaced->overflow;
  const auto& slots = room.slots;
  const auto& survives = room.survives;
  auto& kept = room.kept;
  kept.clear();
  // A rewrite in place when the compaction leaves room for a quarter of the leaf's entries
  // or more. Else the leaf is as good as full: a leaf that keeps taking updates of a few
  // keys among many others would be compacted on nearly every write.
  if (compacted->survivors <= kMaxLeafEntries * 3 / 4 && compacted->bytes <= kLeafAppendLimit) {
    // A rewrite in place: the survivors keep their stored order, the new entry last.
    for (size_t i = 0; i < slots.size(); ++i) {
      if (survives[i]) kept.push_back(slots[i]);
    }
    if (auto built = build_leaf(plan.rewrites, leaf.number(), kept, fresh, leaf.next()); !built) {
      return std::unexpected(built.error());
    }
    NORVANE_ASSERT(leaf_within(plan.rewrites.back(), kLeafAppendLimit));
    return std::nullopt;
  }
  for (const uint32_t i : room.order) {
    if (survives[i]) kept.push_back(slots[i]);
  }
  NORVANE_ASSERT(strictly_rising(kept));
  const size_t fresh_at = static_cast<size_t>(
      std::find_if(kept.begin(), kept.end(), [](const Slot& slot) { return slot.stored == nullptr; }) - kept.begin());
  // The entry appended last; a run is followed only from it (never from one the new key
  // supersedes).
  const auto& entries = room.entries;
  const LeafEntryView* latest = entries.empty() || !survives[entries.size() - 1] ? nullptr : &entries.back();
  const bool holds_key = compacted->replaced != nullptr;
  const FullLeaf full{leaf, kept, fresh_at, holds_key, extends_run(kept, fresh_at, latest)};
  auto moved = move(full);
  if (!moved) return std::unexpected(moved.error());
  if (*moved) return std::nullopt;
  auto split = plan_leaf_split(leaf, fresh, fresh_at, latest, plan, room);
  if (!split) return std::unexpected(split.error());
  return std::move(*split);
}

// Inserts a split's separator into the parent `page`, whose record for `child` was followed.
DbResult<std::optional<Split>> plan_parent(const io::MmapFile& file, uint32_t page, uint32_t child, Split split,
                                           InsertPlan& plan) {
  auto view = read_page(file, page);
  if (!view) return std::unexpected(view.error());
  auto views = read_branch_records(page, view->body());
  if (!views) return std::unexpected(views.error());
  std::vector<BranchRecord> records;
  records.reserve(views->size() + 1);
  for (const auto& r : *views) records.push_back({r.child, std::string(r.key)});
  auto pos = std::find_if(records.begin(), records.end(), [&](const BranchRecord& r) { return r.child == child; });
  if (pos == records.end()) return std::unexpected(page_fault(page, "no record for child " + std::to_string(child)));
  // (c, k) becomes (c, separator), (right, k).
  const size_t at = static_cast<size_t>(pos - records.begin());
  std::string upper = std::move(pos->key);
  pos->key = std::move(split.separator);
  records.insert(pos + 1, BranchRecord{split.right_page, std::move(upper)});
  std::optional<size_t> growing;
  if (split.growth != Growth::None) growing = split.growth == Growth::Left ? at : at + 1;

  std::span<const BranchRecord> all(records);
  const auto keyed = all.first(records.size() - 1);
  const uint32_t rightmost = records.back().child;
  // Nodes are built in place in the plan (a page image is 4 KiB).
  auto build = [](std::vector<PlannedPage>& pages, uint32_t number, std::span<const BranchRecord> records,
                  uint32_t last) {
    PlannedPage& planned = pages.emplace_back();
    planned.page = number;
    planned.rank = io::PageRank::Inner;
    return build_internal_into(records, last, planned.image);
  };
  if (keyed.size() <= kMaxInternalKeys && branch_bytes(keyed) <= kBodySize) {
    if (auto built = build(plan.rewrites, page, keyed, rightmost); !built) return std::unexpected(built.error());
    return std::nullopt;
  }
  auto split_at = internal_split_point(records, growing);
  if (!split_at) return std::unexpected(DbError::database_full());
  const size_t m = split_at->promoted;
  const uint32_t right_page = plan.allocate();
  if (auto left = build(plan.rewrites, page, all.subspan(0, m), records[m].child); !left) {
    return std::unexpected(left.error());
  }
  if (auto right = build(plan.new_pages, right_page, all.subspan(m + 1, records.size() - 2 - m), rightmost); !right) {
    return std::unexpected(right.error());
  }
  return Split{std::move(records[m].key), right_page, split_at->growth};
}

// Whether the file's page already is `planned`'s overflow page: type, next page and body.
bool holds_overflow_page(const io::MmapFile& file, const PlannedPage& planned) {
  auto stored = read_page(file, planned.page);
  return stored && stored->type() == kOverflowPage && stored->next() == planned.image.next_leaf &&
         std::equal(planned.image.data.begin(), planned.image.data.end(), stored->body().begin(), stored->body().end());
}

BTreePage overflow_page(std::string_view value, uint64_t index, uint32_t next) {
  BTreePage page;
  page.page_type = kOverflowPage;
  page.next_leaf = next;
  const size_t start = static_cast<size_t>(index * kBodySize);
  const size_t len = std::min<size_t>(kBodySize, value.size() - start);
  std::memcpy(page.data.data(), value.data() + start, len);
  return page;
}

// The entry as it will be stored, and a plan that allocates from `free` (when given) and
// then the end of the file: a value too long for a leaf goes to an overflow chain, which
// the plan allocates first. The chain takes the pages of `replaced` (the chain of the value
// this one replaces) first, in their order, so a long value written again with most of its
// bytes unchanged (an engine row that grows at its end) rewrites only the pages that differ.
NewEntry start_plan(const io::MmapFile& file, FreePages* free, std::string_view key, std::string_view value,
                    std::span<const uint32_t> replaced, InsertPlan& plan) {
  plan.reset();
  plan.free = free;
  plan.durable_flushes = file.durable_flushes();
  plan.first_new_page = plan.next_new_page = file.page_count();
  NewEntry fresh{key, value, std::nullopt, stored_entry_size(key.size(), value.size())};
  if (needs_overflow(key.size(), value.size())) {
    const uint64_t pages = overflow_pages_for(value.size());
    plan.kept = static_cast<size_t>(std::min<uint64_t>(pages, replaced.size()));
    plan.chain.assign(replaced.begin(), replaced.begin() + static_cast<std::ptrdiff_t>(plan.kept));
    for (uint64_t i = plan.kept; i < pages; ++i) plan.chain.push_back(plan.allocate());
    fresh.overflow = OverflowRef{plan.chain.front(), value.size()};
  }
  return fresh;
}

// Whether a chain read from the file may change hands (be freed, or be kept by the value
// that replaces it): each page once, in the tree's part of the file, and not listed free.
// A damaged file can hold a chain that fails this; it is left where it is.
bool may_change_hands(const FreePages& free, std::span<const uint32_t> chain) {
  std::vector<uint32_t> pages(chain.begin(), chain.end());
  std::sort(pages.begin(), pages.end());
  return std::adjacent_find(pages.begin(), pages.end()) == pages.end() &&
         std::all_of(pages.begin(), pages.end(),
                     [&](uint32_t page) { return page >= kFirstTreePage && !free.is_listed(page); });
}

// The pages of the chain holding the stored value of `key`, when the value about to replace
// it needs a chain too (else none): read before the plan starts, since the new entry names
// its chain's first page. A chain that cannot be read whole is not taken.
DbResult<void> replaced_chain(const io::MmapFile& file, const FreePages& free, uint32_t root, std::string_view key,
                              std::string_view value, std::vector<uint32_t>& pages) {
  pages.clear();
  if (root == 0 || !needs_overflow(key.size(), value.size())) return {};
  auto leaf = descend_to_leaf(file, root, key);
  if (!leaf) return std::unexpected(leaf.error());
  auto newest = newest_entry_of(leaf->number(), leaf->body(), key);
  if (!newest) return std::unexpected(newest.error());
  if (*newest && (*newest)->overflow && !overflow_chain_pages(file, *(*newest)->overflow, pages)) pages.clear();
  if (!may_change_hands(free, pages)) pages.clear();
  return {};
}

// The first leaf of an empty tree, which becomes its root.
DbResult<void> plan_first_leaf(const NewEntry& fresh, InsertPlan& plan) {
  LeafBuilder builder;
  if (!fresh.append_to(builder)) return std::unexpected(DbError::database_full());
  plan.root = plan.allocate();
  plan.height = 1;
  plan.new_pages.push_back({plan.root, builder.page(0), io::PageRank::Leaf, builder.used(), builder.chained()});
  return {};
}

// A new root over the old one and the page split off it.
DbResult<void> plan_new_root(uint32_t old_root, Split split, InsertPlan& plan) {
  BranchRecord record{old_root, std::move(split.separator)};
  auto root = build_internal(std::span<const BranchRecord>(&record, 1), split.right_page);
  if (!root) return std::unexpected(root.error());
  plan.root = plan.allocate();
  plan.height += 1;
  plan.new_pages.push_back({plan.root, std::move(*root), io::PageRank::Inner});
  return {};
}

}  // namespace

DbResult<void> PagedBTree::notice_first_write() {
  if (wrote_since_arm_) return {};
  if (first_write_hook_) {
    if (auto ok = first_write_hook_(); !ok) return ok;
  }
  wrote_since_arm_ = true;
  return {};
}

// What an insert keeps between calls: its plan's page lists and a leaf rewrite's room.
struct PagedBTree::Scratch {
  InsertPlan plan;
  RewriteRoom room;
  std::vector<uint32_t> replaced;  // the chain of the value an insert replaces
};

PagedBTree::PagedBTree() = default;
PagedBTree::PagedBTree(uint32_t root_page, uint32_t page_count)
    : root_page_(root_page), page_count_(page_count), reported_root_(root_page), reported_count_(page_count) {}
PagedBTree::~PagedBTree() = default;
PagedBTree::PagedBTree(PagedBTree&&) noexcept = default;
PagedBTree& PagedBTree::operator=(PagedBTree&&) noexcept = default;

DbResult<LeafExtent> PagedBTree::leaf_end(const PageView& leaf) {
  const uint32_t page = leaf.number();
  if (page < leaf_ends_.size()) {
    const LeafEnd known = leaf_ends_[page];
    if (known.count != 0 && known.count == leaf.count() && leaf_ends_at(leaf.body(), known.used)) {
      return LeafExtent{known.used, known.count, known.chained};
    }
  }
  auto walked = leaf_extent(page, leaf.body());
  if (walked) remember_leaf_end(page, walked->used, walked->count, walked->chained);
  return walked;
}

void PagedBTree::remember_leaf_end(uint32_t page, uint32_t used, uint32_t count, bool chained) {
  NORVANE_ASSERT(used <= kBodySize);  // where a leaf's entries end: inside its body, so it fits 16 bits
  if (page >= leaf_ends_.size()) leaf_ends_.resize(std::max<size_t>(static_cast<size_t>(page) + 1, leaf_ends_.size() * 2));
  // A count the header cannot hold, or the header's own count disagreeing, never matches.
  leaf_ends_[page] =
      LeafEnd{static_cast<uint16_t>(used), static_cast<uint16_t>(std::min<uint32_t>(count, 0xffff)), chained};
}

void PagedBTree::prepare_insert(const io::MmapFile& file, std::string_view key) {
  if (root_page_ == 0) return;
  PreparedDescent& ahead = prepared_[next_prepared_];
  next_prepared_ = (next_prepared_ + 1) % kPreparedWalks;
  ahead.routing = 0;
  ahead.path.clear();
  // The internal levels are few and read often; the leaf is the page that misses the
  // cache, so it is only named to the memory system here (when the height is known).
  uint32_t page = root_page_;
  for (uint32_t depth = 0; depth + 1 < height_ || height_ == 0; ++depth) {
    if (depth >= kMaxTreeDepth) return;
    auto view = read_page(file, page);
    if (!view) return;
    if (view->type() == kLeafPage) break;
    if (view->type() != kInternalPage) return;
    auto child = route(*view, key);
    if (!child) return;
    ahead.path.push_back(page);
    page = *child;
  }
  const auto image = file.page(page);
  if (image.empty()) return;
  __builtin_prefetch(image.data());
  if (page < leaf_ends_.size() && leaf_ends_[page].count != 0) {
    __builtin_prefetch(image.data() + kPageHeaderSize + leaf_ends_[page].used);
  }
  ahead.key.assign(key);
  ahead.leaf = page;
  ahead.routing = routing_;
}

DbResult<uint32_t> PagedBTree::route(const PageView& node, std::string_view key) {
  const uint32_t page = node.number();
  const auto body = node.body();
  uint32_t slot = page < branch_of_.size() ? branch_of_[page] : 0;
  if (slot == 0 || !branches_[slot - 1].fits(body, node.count())) {
    auto index = BranchIndex::of(body);
    if (!index) return find_child(page, body, key);
    if (slot == 0) {
      branches_.push_back(*index);
      slot = static_cast<uint32_t>(branches_.size());
      if (page >= branch_of_.size()) branch_of_.resize(std::max<size_t>(static_cast<size_t>(page) + 1, branch_of_.size() * 2));
      branch_of_[page] = slot;
    } else {
      branches_[slot - 1] = *index;
    }
  }
  return branches_[slot - 1].child_for(body, key);
}

void PagedBTree::forget_page_layout(uint32_t page) {
  if (page < branch_of_.size() && branch_of_[page] != 0) branches_[branch_of_[page] - 1].end = UINT16_MAX;
  if (page < leaf_ends_.size()) leaf_ends_[page] = LeafEnd{};
}

DbResult<Descent> PagedBTree::descend_for_insert(const io::MmapFile& file, std::string_view key) {
  for (auto& ahead : prepared_) {
    if (ahead.routing != routing_ || ahead.key != key) continue;
    ahead.routing = 0;  // used once
    auto leaf = read_page(file, ahead.leaf);
    if (!leaf || leaf->type() != kLeafPage) break;  // the full walk reports what is wrong
    return Descent{std::move(ahead.path), *leaf};
  }
  return descend(file, root_page_, key);
}

DbResult<InsertEffect> PagedBTree::insert(io::MmapFile& file, std::string_view key, std::string_view value,
                                          PageSource source) {
  if (key.empty()) return std::unexpected(DbError::validation("Key must not be empty"));
  if (auto sized = check_key_size(key.size()); !sized) return std::unexpected(sized.error());
  if (auto sized = check_value_size(value.size()); !sized) return std::unexpected(sized.error());

  if (!scratch_) scratch_ = std::make_unique<Scratch>();
  InsertPlan& plan = scratch_->plan;
  if (auto found = replaced_chain(file, free_, root_page_, key, value, scratch_->replaced); !found) {
    return std::unexpected(found.error());
  }
  const NewEntry fresh =
      start_plan(file, source == PageSource::FreedFirst ? &free_ : nullptr, key, value, scratch_->replaced, plan);
  auto planned = root_page_ == 0 ? plan_first_leaf(fresh, plan) : plan_insert(file, fresh, plan);
  if (planned && plan.superseded) {
    const std::vector<uint32_t>& replaced = scratch_->replaced;
    if (!replaced.empty() && replaced.front() == plan.superseded->first_page) {
      // The chain read before the plan: what the new chain does not keep is freed.
      plan.freed.assign(replaced.begin() + static_cast<std::ptrdiff_t>(plan.kept), replaced.end());
    } else if (!overflow_chain_pages(file, *plan.superseded, plan.freed) || !may_change_hands(free_, plan.freed)) {
      // A chain that cannot be read whole, or that may not change hands, is left where it
      // is: freeing it could hand out a page that is someone else's.
      plan.freed.clear();
    }
  }
  if (!planned) {
    free_.give_back(plan.reused);
    return std::unexpected(planned.error());
  }
  NORVANE_ASSERT(plan_agrees(plan, fresh, root_page_));
  // Everything is built; from here on the file changes.
  if (auto applied = apply_plan(file, plan, fresh); !applied) {
    free_.give_back(plan.reused);
    return std::unexpected(applied.error());
  }
  // The replaced chain is no longer reached: free, and written anew once no durable state
  // of the file needs it.
  if (!plan.freed.empty()) free_.release(plan.freed, file.durable_flushes(), file.flushed_page_count());
  return adopt_plan(plan);
}

DbResult<void> PagedBTree::plan_insert(const io::MmapFile& file, const NewEntry& fresh, InsertPlan& plan) {
  auto descent = descend_for_insert(file, fresh.key);
  if (!descent) return std::unexpected(descent.error());
  auto extent = leaf_end(descent->leaf);
  if (!extent) return std::unexpected(extent.error());
  auto& path = descent->internal_pages;
  auto move = [&](const FullLeaf& full) -> DbResult<bool> {
    if (path.empty()) return false;
    return plan_leaf_move(file, path.back(), full, fresh, plan, scratch_->room,
                          [this](const PageView& leaf) { return leaf_end(leaf); });
  };
  auto split = plan_leaf(descent->leaf, *extent, fresh, plan, scratch_->room, move);
  if (!split) return std::unexpected(split.error());
  uint32_t child = descent->leaf.number();
  for (size_t level = path.size(); level-- > 0 && split->has_value();) {
    auto next = plan_parent(file, path[level], child, std::move(**split), plan);
    if (!next) return std::unexpected(next.error());
    split = std::move(next);
    child = path[level];
  }
  plan.root = root_page_;
  plan.height = static_cast<uint32_t>(path.size()) + 1;
  if (split->has_value()) return plan_new_root(root_page_, std::move(**split), plan);
  return {};
}

DbResult<void> PagedBTree::apply_plan(io::MmapFile& file, const InsertPlan& plan, const NewEntry& fresh) {
  if (auto ok = notice_first_write(); !ok) return ok;
  file.set_page_sealer(seal_page);
  if (plan.next_new_page > plan.first_new_page) {
    const uint64_t new_len = static_cast<uint64_t>(plan.next_new_page) * io::kPageSize;
    if (auto grown = file.grow(new_len); !grown) return std::unexpected(to_db_error(grown.error()));
  }
  // Page writes land in the cache and refuse only a page beyond the file; every page here
  // lies inside the file grown above, so no insert stops half-way through its writes.
  for (size_t i = 0; i < plan.chain.size(); ++i) {
    const uint32_t next = i + 1 < plan.chain.size() ? plan.chain[i + 1] : 0;
    const PlannedPage chained{plan.chain[i], overflow_page(fresh.value, i, next)};
    // A kept page that already holds these bytes is left alone: not written, not copied.
    if (i < plan.kept && holds_overflow_page(file, chained)) continue;
    if (auto ok = write_planned(file, chained); !ok) return ok;
  }
  for (const auto& planned : plan.new_pages) {
    if (auto ok = write_planned(file, planned); !ok) return ok;
  }
  if (plan.append) {
    const InPlaceAppend& append = *plan.append;
    auto image = file.page_for_update(append.page, io::PageRank::Leaf);
    // The plan found room for the entry where the leaf's entries end, in a page of the
    // file: only a fault of this code could refuse it.
    const bool appended = append_leaf_entry(image, append.used, fresh.key, fresh.value, fresh.overflow);
    NORVANE_ASSERT(appended);
    remember_leaf_end(append.page, append.used + fresh.size, append.count, append.chained || fresh.overflow);
  }
  for (const auto& planned : plan.rewrites) {
    if (auto ok = write_planned(file, planned); !ok) return ok;
  }
  return {};
}

DbResult<void> PagedBTree::write_planned(io::MmapFile& file, const PlannedPage& planned) {
  auto written = file.write_page_with(planned.page, planned.rank, [&](std::span<uint8_t, io::kPageSize> target) {
    planned.image.encode_unsealed(target);
  });
  if (!written) return std::unexpected(to_db_error(written.error()));
  forget_page_layout(planned.page);
  if (planned.image.page_type == kLeafPage) {
    remember_leaf_end(planned.page, planned.leaf_used, planned.image.count, planned.leaf_chained);
  }
  return {};
}

InsertEffect PagedBTree::adopt_plan(const InsertPlan& plan) {
  // A split moves keys to other leaves: walks prepared before it may no longer hold. A
  // move changes only separators in the internal nodes it rewrites: the walks through
  // them are dropped, the others still hold.
  if (!plan.new_pages.empty()) {
    ++routing_;
  } else {
    for (const auto& planned : plan.rewrites) {
      if (planned.rank != io::PageRank::Inner) continue;
      for (auto& ahead : prepared_) {
        if (std::find(ahead.path.begin(), ahead.path.end(), planned.page) != ahead.path.end()) ahead.routing = 0;
      }
    }
  }
  root_page_ = plan.root;
  height_ = plan.height;
  if (plan.next_new_page > plan.first_new_page) page_count_ = plan.next_new_page;
  const InsertEffect effect{root_page_ != reported_root_, page_count_ != reported_count_};
  reported_root_ = root_page_;
  reported_count_ = page_count_;
  return effect;
}

}  // namespace norvane::storage::btree
