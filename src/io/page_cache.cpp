/*
 * Dirty page images live in blocks of 64 and are found through a page-indexed slot table that
 * holds 1 + the image's index, so 0 means clean. slot_for finds or makes every slot; take and
 * take_for_overwrite differ only in how a new image is filled. A flush reads dirty_in_order, then
 * clear_dirty resets the used slots and keeps the blocks.
 */
#include "io/page_cache.h"

#include <algorithm>
#include <cstring>

#include "util/assert.h"

namespace norvane::io {

uint8_t* PageCache::slot_for(uint32_t page, PageRank rank, bool& fresh) {
  // The table grows to the larger of page + 1 and twice its size, so rising page numbers resize
  // rarely; new entries start at 0 (clean).
  if (page >= slot_of_.size()) slot_of_.resize(std::max<size_t>(static_cast<size_t>(page) + 1, slot_of_.size() * 2), 0);
  if (uint32_t slot = slot_of_[page]; slot != 0) {
    NORVANE_ASSERT(slot <= dirty_.size() && dirty_[slot - 1].page == page);
    dirty_[slot - 1].rank = rank;
    fresh = false;
    return images_[slot - 1]->data();
  }
  const size_t index = dirty_.size();
  // All images are in use, so one more block of 64 images is added, left uncleared.
  if (index == images_.size()) {
    blocks_.push_back(std::make_unique_for_overwrite<Image[]>(kBlockImages));
    for (size_t i = 0; i < kBlockImages; ++i) images_.push_back(&blocks_.back()[i]);
  }
  NORVANE_ASSERT(index < images_.size());
  uint8_t* image = images_[index]->data();
  dirty_.push_back({page, rank, image});
  slot_of_[page] = static_cast<uint32_t>(index + 1);
  fresh = true;
  return image;
}

uint8_t* PageCache::take(uint32_t page, std::span<const uint8_t> stored, PageRank rank) {
  bool fresh = false;
  uint8_t* image = slot_for(page, rank, fresh);
  if (!fresh) return image;
  // A stored span that is not exactly one page (empty for a page past the file) gives a zeroed
  // image, so no leftover block bytes show through.
  if (stored.size() == kPageSize) {
    std::memcpy(image, stored.data(), kPageSize);
  } else {
    std::memset(image, 0, kPageSize);
  }
  return image;
}

uint8_t* PageCache::take_for_overwrite(uint32_t page, PageRank rank) {
  bool fresh = false;
  return slot_for(page, rank, fresh);
}

std::vector<PageCache::Dirty> PageCache::dirty_in_order() const {
  std::vector<Dirty> out = dirty_;
  // Sorted by page so a flush can write consecutive runs; the assert checks that no page appears
  // twice.
  std::sort(out.begin(), out.end(), [](const Dirty& a, const Dirty& b) { return a.page < b.page; });
  NORVANE_ASSERT(std::adjacent_find(out.begin(), out.end(), [](const Dirty& a, const Dirty& b) {
                   return a.page == b.page;
                 }) == out.end());
  return out;
}

void PageCache::clear_dirty() {
  for (size_t i = 0; i < dirty_.size(); ++i) {
    // Each dirty page is the one its slot names, once.
    NORVANE_ASSERT(slot_of_[dirty_[i].page] == i + 1 && dirty_[i].image == images_[i]->data());
    slot_of_[dirty_[i].page] = 0;
  }
  dirty_.clear();
}

void PageCache::set_verified(uint32_t page) {
  if (page / 64 >= verified_.size()) verified_.resize(std::max<size_t>(page / 64 + 1, verified_.size() * 2), 0);
  verified_[page / 64] |= uint64_t{1} << (page % 64);
}

}  // namespace norvane::io
