// FreePages: the pages of a tree's file that the tree no longer reaches (the overflow chains
// of entries that newer ones replaced), which inserts take before they grow the file.
//
// A page in use in the file's durable state (as the last completed flush left it) keeps its
// image until a flush that no longer reaches it is durable: a crash before that returns the
// file to the state in which the page is in use. So a page freed from there waits, and may
// be taken once the file has completed a flush after it was freed (`MmapFile` counts its
// durable flushes). A page that was not in use in the durable state (new since the last
// flush, or taken since as a free page) may be taken again at once. Pages are taken lowest
// first.
//
// The listing (every page free in the state the next flush leaves: the reusable ones and
// the waiting ones) is kept as one bit per page, in blocks of kPagesPerBlock pages, so that
// its owner can store the blocks that changed since it last stored them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace norvane::storage::btree {

// A new file is 100 pages long and its tree starts at page 100: pages 1 to 99 stay zero
// for ever, and no page below this one is ever free.
inline constexpr uint32_t kFirstTreePage = 100;

class FreePages {
 public:
  static constexpr uint32_t kPagesPerBlock = 8192;
  static constexpr size_t kBlockBytes = kPagesPerBlock / 8;

  // The calls that take or free pages are given the file's count of durable flushes: one
  // that has grown since the last call ends the wait of the pages freed before it.

  // Pages listed free: reusable now, or waiting for a durable flush.
  uint64_t listed_count() const { return listed_count_; }
  uint64_t reusable_count(uint64_t durable_flushes) const;
  bool is_listed(uint32_t page) const { return test(listed_, page); }

  // Frees pages the tree no longer reaches. Those from `new_from` on (the file's page count
  // at its last flush) and those taken since that flush may be taken again at once; the
  // others wait. A page listed already is a fault of the caller.
  void release(std::span<const uint32_t> pages, uint64_t durable_flushes, uint32_t new_from);
  // The lowest page that may be written now, taken off the listing; nullopt when none.
  std::optional<uint32_t> take(uint64_t durable_flushes);
  // Pages taken by an insert that was then refused: reusable again.
  void give_back(std::span<const uint32_t> pages);
  // Pages free in the durable state of the file (read back at open, or found by a walk of
  // the tree): reusable at once. `changed` marks their blocks for storing.
  void adopt(std::span<const uint32_t> pages, bool changed);
  // Forgets every page (a set that could not be read back).
  void clear();

  // Blocks whose listing changed since they were last marked stored, ascending.
  std::vector<uint32_t> changed_blocks() const;
  // The listing of block `block` as a bitmap: bit i of byte j lists page
  // block × kPagesPerBlock + 8j + i.
  void copy_block(uint32_t block, std::span<uint8_t, kBlockBytes> out) const;
  bool block_is_empty(uint32_t block) const;
  void mark_stored(uint32_t block);
  // Marks a block for storing whatever it lists (a stored block found damaged).
  void mark_block_changed(uint32_t block);

 private:
  using Bits = std::vector<uint64_t>;
  static bool test(const Bits& bits, uint32_t page) {
    return page / 64 < bits.size() && (bits[page / 64] >> (page % 64) & 1) != 0;
  }
  static void set(Bits& bits, uint32_t page);
  static void reset(Bits& bits, uint32_t page);
  void list(uint32_t page);
  void make_reusable(uint32_t page);
  // Ends the wait of the pages freed before a flush that is durable now.
  void catch_up(uint64_t durable_flushes);
  void mark_changed(uint32_t page);

  Bits listed_;    // free in the state the next flush leaves
  Bits reusable_;  // listed and not in use in the file's durable state: may be written now
  uint64_t listed_count_ = 0;
  uint64_t reusable_count_ = 0;
  size_t lowest_word_ = 0;  // no reusable page lies in a word below this one
  uint64_t durable_seen_ = 0;  // the file's durable flushes at the last call
  std::vector<uint32_t> waiting_;  // freed since then, in use in the durable state
  Bits taken_;                     // taken since then (not in use in the durable state)
  std::vector<uint32_t> taken_list_;
  std::vector<uint8_t> changed_;  // per block
};

}  // namespace norvane::storage::btree
