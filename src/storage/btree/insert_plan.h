// The plan of one insert, shared by the insert's modules (btree_insert.cpp, leaf_moves.cpp):
// every page the insert will write, built in memory while the file is untouched, and the
// working room a leaf rewrite reuses between inserts. Nothing here reads or writes the file.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "io/page_cache.h"
#include "storage/btree/free_pages.h"
#include "storage/btree/page_codec.h"
#include "storage/btree/tree_pages.h"

namespace norvane::storage::btree {

struct PlannedPage {
  uint32_t page;
  BTreePage image;
  io::PageRank rank = io::PageRank::Leaf;
  uint32_t leaf_used = 0;     // a leaf's body bytes in use (its count is in the image)
  bool leaf_chained = false;  // a leaf holds an entry whose value is in an overflow chain
};

// An entry appended to a leaf with room, in place in the leaf's cached image.
struct InPlaceAppend {
  uint32_t page = 0;
  uint32_t used = 0;   // body bytes the leaf's entries take now
  uint32_t count = 0;  // entries it holds then, the new one included
  bool chained = false;  // it holds an overflow entry already
};

struct InsertPlan {
  std::optional<InPlaceAppend> append;
  // Pages are allocated from `free` first (when set), else at the end of the file: from
  // `first_new_page`, the file's page count when the plan started, to `next_new_page`.
  FreePages* free = nullptr;
  uint64_t durable_flushes = 0;  // the file's, for `free`
  uint32_t first_new_page = 0;
  uint32_t next_new_page = 0;
  std::vector<uint32_t> reused;        // pages taken from `free`, in the order taken
  std::vector<uint32_t> chain;         // the new value's overflow pages, in chain order
  // The first `kept` pages of `chain` are the replaced value's own, in their order: a long
  // value written again keeps its pages, and only those whose bytes change are written.
  size_t kept = 0;
  std::vector<PlannedPage> new_pages;  // allocated nodes
  std::vector<PlannedPage> rewrites;   // existing pages, bottom-up
  // The overflow chain of the entry the new one replaces in its leaf, and its pages: free
  // once the insert is applied.
  std::optional<OverflowRef> superseded;
  std::vector<uint32_t> freed;
  uint32_t root = 0;
  uint32_t height = 0;

  uint32_t allocate() {
    if (free != nullptr) {
      if (auto page = free->take(durable_flushes)) {
        reused.push_back(*page);
        return *page;
      }
    }
    return next_new_page++;
  }
  // Ready for the next insert; the vectors keep their room (a page image is 4 KiB, and most
  // inserts need none of it).
  void reset() {
    append.reset();
    free = nullptr;
    durable_flushes = 0;
    first_new_page = next_new_page = 0;
    reused.clear();
    chain.clear();
    kept = 0;
    new_pages.clear();
    rewrites.clear();
    superseded.reset();
    freed.clear();
    root = height = 0;
  }
};

// The entry being inserted, as it will be stored.
struct NewEntry {
  std::string_view key;
  std::string_view value;  // the whole value, also when it goes to an overflow chain
  std::optional<OverflowRef> overflow;  // the chain is the plan's `chain`
  uint32_t size = 0;

  bool append_to(LeafBuilder& builder) const {
    return overflow ? builder.append_overflow(key, *overflow) : builder.append_inline(key, value);
  }
  // Pages of its overflow chain (none for an inline value).
  uint64_t chain_pages() const { return overflow ? overflow_pages_for(overflow->length) : 0; }
};

// A leaf entry during a rewrite: an old stored one, or the new one (stored == nullptr).
struct Slot {
  std::string_view key;
  const LeafEntryView* stored;
  uint32_t size;
};

// Working room of a leaf rewrite and a parent update, kept between inserts.
struct RewriteRoom {
  std::vector<LeafEntryView> entries;
  std::vector<Slot> slots;
  std::vector<uint32_t> order;     // slot indices by key, then age
  std::vector<uint32_t> merged;    // room for merging runs of `order`
  std::vector<uint8_t> survives;   // per slot: no newer entry of its key
  std::vector<Slot> kept;
  std::vector<LeafEntryView> sibling;  // a sibling leaf's entries, when entries move to it
  std::vector<Slot> body;              // a leaf's slots in the order its body will hold them
  std::vector<BranchRecord> parent;    // a parent's records while one separator changes
};

// A leaf of `slots` in that order, planned for `page` as the last of `pages` (built in
// place: a page image is 4 KiB). DatabaseFull when they do not fit.
DbResult<void> build_leaf(std::vector<PlannedPage>& pages, uint32_t page, std::span<const Slot> slots,
                          const NewEntry& fresh, uint32_t next_leaf);

}  // namespace norvane::storage::btree
