// PageCache: the pages written since the last flush (dirty pages), held in memory in front
// of the mapped file, and the set of pages whose stored image is known to be good (checked
// once after open, or written by this process). The page file reads a dirty page from here
// first; a flush writes the dirty pages out and forgets them.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "io/page_size.h"
#include "util/assert.h"

namespace norvane::io {

// Where a rewritten page goes in the flush order: leaves before the inner pages that
// route to them. Pages new since the last flush go first whatever their rank.
enum class PageRank : uint8_t { Leaf = 0, Inner = 1 };

class PageCache {
 public:
  struct Dirty {
    uint32_t page;
    PageRank rank;
    uint8_t* image;
  };

  // The dirty image of `page`, or nullptr when the page is clean.
  const uint8_t* find(uint32_t page) const {
    // With nothing dirty (reads between flushes) the page table is not looked at: on a
    // large file it is megabytes, and a random read would miss the CPU cache on it.
    if (dirty_.empty()) return nullptr;
    if (page >= slot_of_.size() || slot_of_[page] == 0) return nullptr;
    NORVANE_ASSERT(slot_of_[page] <= dirty_.size());
    return images_[slot_of_[page] - 1]->data();
  }
  // The dirty image of `page` for writing; a clean page is first copied from `stored`
  // (its 4096 bytes in the file, or empty for zeros).
  uint8_t* take(uint32_t page, std::span<const uint8_t> stored, PageRank rank);
  // The dirty image of `page` for a caller that overwrites all of it: a clean page's
  // stored bytes are not read (a page just added to the file would fault in for nothing).
  uint8_t* take_for_overwrite(uint32_t page, PageRank rank);

  size_t dirty_count() const { return dirty_.size(); }
  uint64_t dirty_bytes() const { return static_cast<uint64_t>(dirty_.size()) * kPageSize; }
  // The dirty pages, in page order.
  std::vector<Dirty> dirty_in_order() const;
  // Forgets every dirty page (after they reached the file); their buffers are kept for reuse.
  void clear_dirty();

  bool verified(uint32_t page) const {
    return page / 64 < verified_.size() && (verified_[page / 64] >> (page % 64) & 1) != 0;
  }
  void set_verified(uint32_t page);

 private:
  using Image = std::array<uint8_t, kPageSize>;
  // The slot of `page`, made when the page was clean (`fresh` then says so).
  uint8_t* slot_for(uint32_t page, PageRank rank, bool& fresh);

  // Images are allocated in blocks of kBlockImages, never zeroed (every use fills its image
  // whole first): one allocation per block instead of a zeroed allocation per page.
  static constexpr size_t kBlockImages = 64;
  std::vector<uint32_t> slot_of_;                // page -> 1 + index into images_, 0 when clean
  std::vector<Image*> images_;                   // into blocks_; the first dirty_.size() are in use
  std::vector<std::unique_ptr<Image[]>> blocks_;
  std::vector<Dirty> dirty_;                     // in the order they were first taken
  std::vector<uint64_t> verified_;               // one bit per page
};

}  // namespace norvane::io
