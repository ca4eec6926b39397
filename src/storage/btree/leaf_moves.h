// Moves between sibling leaves: what an insert into a full leaf does before it splits.
// Only the leaf's neighbours in the leaf chain that hang under the same parent may take
// entries, so a move changes three existing pages (the leaf, one sibling, the parent's
// separator between them) and allocates none; internal nodes never move entries.
//   - A new key past every key of the leaf goes alone into the right sibling when that has
//     room; the leaf stays as it is and the separator drops to the new key.
//   - Else the leaf shifts entries at one end into a sibling with room, and the separator
//     becomes the right one's smallest key: as many as fill the left sibling when the new
//     key extends a run (the run's later keys come after it: the left one gets no more),
//     else as many as leave the two about equally full; never so few that the leaf stays
//     more than 95% full.
// Everything is planned (built and checked against the page limits); nothing is written.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "io/mmap_file.h"
#include "storage/btree/insert_plan.h"

namespace norvane::storage::btree {

// Where a leaf's entries end, as the tree knows it.
using LeafEndOf = std::function<DbResult<LeafExtent>(const PageView&)>;

// A full leaf about to take a new entry.
struct FullLeaf {
  const PageView& leaf;
  std::span<const Slot> sorted;  // its entries after compaction and the new one, in key order
  size_t fresh_at;               // where the new one is in `sorted`
  bool holds_key;                // it has an older entry of the new key: it cannot stay as it is
  bool growing;                  // the new key extends a run of growing keys in it
};

// Plans `full`, a child of `parent`, as a move; true when a move was planned into `plan`,
// false when the leaf must split.
DbResult<bool> plan_leaf_move(const io::MmapFile& file, uint32_t parent, const FullLeaf& full, const NewEntry& fresh,
                              InsertPlan& plan, RewriteRoom& room, const LeafEndOf& leaf_end_of);

}  // namespace norvane::storage::btree
