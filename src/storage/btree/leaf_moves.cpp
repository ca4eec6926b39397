// Moves between sibling leaves (see leaf_moves.h). Why moves: a split leaves two leaves
// half full, and where keys arrive in growing runs (records with growing ids, each word's
// postings) the left one often never receives another key, for instance behind a sweep of
// ids that gained a digit. Shifting entries into a sibling with room fills such leaves
// instead of adding one; a page is allocated only when both siblings are full.
#include "storage/btree/leaf_moves.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "storage/btree/plan_checks.h"
#include "storage/btree/tree_pages.h"
#include "util/assert.h"

namespace norvane::storage::btree {
namespace {

struct Sibling {
  PageView view;
  LeafExtent extent;
};

// Page `page` when it is a leaf, with where its entries end.
DbResult<std::optional<Sibling>> read_sibling(const io::MmapFile& file, uint32_t page, const LeafEndOf& leaf_end_of) {
  auto view = read_page(file, page);
  if (!view) return std::unexpected(view.error());
  if (view->type() != kLeafPage) return std::nullopt;
  auto extent = leaf_end_of(*view);
  if (!extent) return std::unexpected(extent.error());
  return Sibling{*view, *extent};
}

// Plans the parent with the key of record `record` replaced by `separator`; false when the
// node would not fit its body (its keys' count does not change). `keyed` is room for the
// records (its strings keep their memory between inserts).
bool plan_separator(uint32_t parent, std::span<const BranchRecordView> records, size_t record,
                    std::string_view separator, std::vector<BranchRecord>& keyed, InsertPlan& plan) {
  uint64_t bytes = kInternalRecordHeader;  // the terminating record
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    bytes += kInternalRecordHeader + (i == record ? separator.size() : records[i].key.size());
  }
  if (bytes > kBodySize) return false;
  keyed.resize(records.size() - 1);
  for (size_t i = 0; i + 1 < records.size(); ++i) {
    keyed[i].child = records[i].child;
    keyed[i].key.assign(i == record ? separator : records[i].key);
  }
  PlannedPage& planned = plan.rewrites.emplace_back();
  planned.page = parent;
  planned.rank = io::PageRank::Inner;
  if (!build_internal_into(keyed, records.back().child, planned.image)) {
    plan.rewrites.pop_back();
    return false;
  }
  NORVANE_ASSERT(planned.image.count == records.size() - 1);  // a move changes no node's key count
  return true;
}

// A shift leaves the full leaf at most this full: one that left it fuller would have it
// full again after a write or two, each time rewriting three pages for little room.
constexpr double kMostFullAfterShift = 0.95;

// How full a leaf of `entries` in `bytes` is, against whichever limit is nearer (0 to 1).
double fullness(uint64_t entries, uint64_t bytes) {
  return std::max(static_cast<double>(entries) / kMaxLeafEntries, static_cast<double>(bytes) / kLeafAppendLimit);
}

// How many slots the leaf gives a sibling whose entries are `sibling`: from the low end of
// `sorted` to the left sibling, from the high end to the right one. Of the shifts that leave
// both leaves within the limits of an in-place append and the leaf at most
// kMostFullAfterShift full, the largest when `fill`, else the one that leaves them most
// nearly equally full, so that both have room for the keys that come next. Nothing when
// no shift fits.
std::optional<size_t> shift_size(std::span<const Slot> sorted, bool to_left, LeafExtent sibling, bool fill) {
  const size_t n = sorted.size();
  uint64_t total = 0;
  for (const auto& slot : sorted) total += slot.size;
  std::optional<size_t> best;
  double best_gap = 2;
  uint64_t moved = 0;
  for (size_t shift = 1; shift < n; ++shift) {
    moved += sorted[to_left ? shift - 1 : n - shift].size;
    if (sibling.count + shift > kMaxLeafEntries || sibling.used + moved > kLeafAppendLimit) break;
    if (n - shift > kMaxLeafEntries || total - moved > kLeafAppendLimit) continue;
    if (fullness(n - shift, total - moved) > kMostFullAfterShift) continue;
    const double gap =
        std::abs(fullness(sibling.count + shift, sibling.used + moved) - fullness(n - shift, total - moved));
    if (fill || gap < best_gap) {
      best_gap = gap;
      best = shift;
    }
  }
  return best;
}

// Which sibling takes how many entries.
struct Shift {
  bool to_left = false;
  size_t count = 0;
};

// Plans the shift of `shift.count` entries of the full leaf (record `at` of `parent`, whose
// `records` are read) into `sibling`: the parent with the separator between the two moved,
// the sibling, and the leaf. False when the parent's new separator does not fit its body.
DbResult<bool> plan_shift(uint32_t parent, std::span<const BranchRecordView> records, size_t at, const FullLeaf& full,
                          Shift shift, const Sibling& sibling, const NewEntry& fresh, InsertPlan& plan,
                          RewriteRoom& room) {
  const PageView& leaf = full.leaf;
  const std::span<const Slot> sorted = full.sorted;
  const size_t n = sorted.size();
  const auto moved = shift.to_left ? sorted.first(shift.count) : sorted.subspan(n - shift.count);
  const auto stays = shift.to_left ? sorted.subspan(shift.count) : sorted.first(n - shift.count);
  const std::string_view separator = shift.to_left ? stays.front().key : moved.front().key;
  NORVANE_ASSERT(shift.to_left ? separates(moved, separator, stays) : separates(stays, separator, moved));
  const size_t planned_before = plan.rewrites.size();
  if (!plan_separator(parent, records, shift.to_left ? at - 1 : at, separator, room.parent, plan)) return false;
  room.sibling.clear();
  if (auto read = leaf_entries(sibling.view.number(), sibling.view.body(), room.sibling); !read) {
    return std::unexpected(read.error());
  }
  // The sibling keeps its entries as stored and takes the moved ones on the side they come
  // from, so that a sibling whose keys rose still has them rise (a range scan sorts only a
  // leaf whose keys do not). The leaf is built in key order, but with the new entry last
  // when it stays: it is then still the leaf's latest entry, from which runs are followed.
  room.body.clear();
  if (!shift.to_left) room.body.assign(moved.begin(), moved.end());
  for (const auto& entry : room.sibling) room.body.push_back({entry.key, &entry, entry.stored_size});
  if (shift.to_left) room.body.insert(room.body.end(), moved.begin(), moved.end());
  auto built = build_leaf(plan.rewrites, sibling.view.number(), room.body, fresh, sibling.view.next());
  if (built) {
    room.body.clear();
    std::copy_if(stays.begin(), stays.end(), std::back_inserter(room.body), [](const Slot& s) { return s.stored; });
    if (room.body.size() < stays.size()) room.body.push_back({fresh.key, nullptr, fresh.size});
    built = build_leaf(plan.rewrites, leaf.number(), room.body, fresh, leaf.next());
  }
  if (!built) {
    // Cannot happen with the sizes counted above; the leaf then splits instead.
    plan.rewrites.resize(planned_before);
    return false;
  }
  // Both leaves as the shift counted them, each still where the chain had it: the left one
  // of the pair leads to the right one.
  const PlannedPage& to_sibling = plan.rewrites[plan.rewrites.size() - 2];
  const PlannedPage& to_leaf = plan.rewrites.back();
  NORVANE_ASSERT(leaf_within(to_sibling, kLeafAppendLimit) && leaf_within(to_leaf, kLeafAppendLimit));
  NORVANE_ASSERT(shift.to_left ? to_sibling.image.next_leaf == leaf.number()
                               : to_leaf.image.next_leaf == sibling.view.number());
  return true;
}

}  // namespace

DbResult<bool> plan_leaf_move(const io::MmapFile& file, uint32_t parent, const FullLeaf& full, const NewEntry& fresh,
                              InsertPlan& plan, RewriteRoom& room, const LeafEndOf& leaf_end_of) {
  const PageView& leaf = full.leaf;
  const std::span<const Slot> sorted = full.sorted;
  auto parent_view = read_page(file, parent);
  if (!parent_view) return std::unexpected(parent_view.error());
  auto records = read_branch_records(parent, parent_view->body());
  if (!records) return std::unexpected(records.error());
  // A node of more keys than a node may hold is damaged; the split path deals with it.
  if (records->size() - 1 > kMaxInternalKeys) return false;
  auto pos = std::find_if(records->begin(), records->end(),
                          [&](const BranchRecordView& r) { return r.child == leaf.number(); });
  if (pos == records->end()) return false;  // the split reports it
  const size_t at = static_cast<size_t>(pos - records->begin());

  // A sibling must be the leaf's neighbour in the chain too, and a leaf (another page than
  // the leaf: a chain that loops on it is damaged).
  std::optional<Sibling> right;
  if (at + 1 < records->size() && leaf.next() == (*records)[at + 1].child && leaf.next() != leaf.number()) {
    auto read = read_sibling(file, leaf.next(), leaf_end_of);
    if (!read) return std::unexpected(read.error());
    right = *read;
  }
  if (right && !full.holds_key && full.fresh_at + 1 == sorted.size() && right->extent.count < kMaxLeafEntries &&
      right->extent.used + fresh.size <= kLeafAppendLimit &&
      plan_separator(parent, *records, at, fresh.key, room.parent, plan)) {
    // The leaf stays as it is, below the new key, which becomes the right leaf's first.
    NORVANE_ASSERT(separates(sorted.first(sorted.size() - 1), fresh.key, sorted.last(1)));
    plan.append = InPlaceAppend{right->view.number(), right->extent.used, right->extent.count + 1, right->extent.chained};
    return true;
  }
  std::optional<Sibling> left;
  if (at > 0 && (*records)[at - 1].child != leaf.number()) {
    auto read = read_sibling(file, (*records)[at - 1].child, leaf_end_of);
    if (!read) return std::unexpected(read.error());
    if (*read && (*read)->view.next() == leaf.number()) left = *read;
  }

  // The sibling that takes more entries gets them.
  std::optional<Shift> shift;
  for (const bool to_left : {true, false}) {
    const auto& sibling = to_left ? left : right;
    if (!sibling) continue;
    const auto count = shift_size(sorted, to_left, sibling->extent, to_left && full.growing);
    if (count && (!shift || *count > shift->count)) shift = Shift{to_left, *count};
  }
  if (!shift) return false;
  return plan_shift(parent, *records, at, full, *shift, shift->to_left ? *left : *right, fresh, plan, room);
}

}  // namespace norvane::storage::btree
