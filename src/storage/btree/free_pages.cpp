/*
 * Tracks free pages as bitsets of 64-bit words with one bit per page: listed (free once the next
 * flush lands), reusable (may be written now) and taken (handed out since the last durable flush).
 * release and take first run catch_up with the file's durable flush count, which makes waiting
 * pages reusable and forgets the taken set. release lists each page and either makes it reusable
 * or parks it in waiting_, and take hands out the lowest reusable page. list, take and adopt (when
 * asked) mark the page's block in changed_, so an owner can copy those blocks with copy_block and
 * clear them with mark_stored.
 */
#include "storage/btree/free_pages.h"

#include <algorithm>
#include <bit>

#include "util/assert.h"

namespace norvane::storage::btree {

namespace {
constexpr size_t kWordsPerBlock = FreePages::kPagesPerBlock / 64;
}  // namespace

void FreePages::set(Bits& bits, uint32_t page) {
  // Growing to at least double keeps resizes rare as pages rise; page 200 in an empty set gives 4
  // words (200 / 64 + 1).
  if (page / 64 >= bits.size()) bits.resize(std::max<size_t>(page / 64 + 1, bits.size() * 2), 0);
  bits[page / 64] |= uint64_t{1} << (page % 64);
}

void FreePages::reset(Bits& bits, uint32_t page) {
  // A page past the vector was never set, so there is nothing to clear.
  if (page / 64 < bits.size()) bits[page / 64] &= ~(uint64_t{1} << (page % 64));
}

void FreePages::mark_changed(uint32_t page) {
  // Page 20000 falls in block 2 (20000 / 8192).
  const uint32_t block = page / kPagesPerBlock;
  if (block >= changed_.size()) changed_.resize(block + 1, 0);
  changed_[block] = 1;
}

void FreePages::list(uint32_t page) {
  set(listed_, page);
  ++listed_count_;
  mark_changed(page);
}

void FreePages::make_reusable(uint32_t page) {
  // Returning early keeps reusable_count_ equal to the set bits when the same page arrives twice.
  if (test(reusable_, page)) return;
  set(reusable_, page);
  ++reusable_count_;
  lowest_word_ = std::min<size_t>(lowest_word_, page / 64);
}

void FreePages::catch_up(uint64_t durable_flushes) {
  // An unchanged count means no new flush is durable, so waiting and taken pages stay as they are.
  if (durable_flushes == durable_seen_) return;
  if (durable_flushes > durable_seen_) {
    for (const uint32_t page : waiting_) {
      NORVANE_ASSERT(test(listed_, page));  // only reusable pages are taken off the listing
      make_reusable(page);
    }
    waiting_.clear();
  }
  // What was taken since is in the durable state now, in use or listed. (A count that went
  // back belongs to another handle of the file: what it flushed is unknown, so the pages
  // waiting keep waiting for its next flush, and no page taken before counts as new.)
  for (const uint32_t page : taken_list_) reset(taken_, page);
  taken_list_.clear();
  durable_seen_ = durable_flushes;
}

uint64_t FreePages::reusable_count(uint64_t durable_flushes) const {
  // When the count has grown, catch_up would make every waiting page reusable, so all listed pages
  // count; this const method reports that without changing state.
  return durable_flushes > durable_seen_ ? listed_count_ : reusable_count_;
}

void FreePages::release(std::span<const uint32_t> pages, uint64_t durable_flushes, uint32_t new_from) {
  catch_up(durable_flushes);
  for (const uint32_t page : pages) {
    // Freed twice means two owners at once: some page still reached would be handed out.
    NORVANE_ASSERT(page >= kFirstTreePage && !test(listed_, page));
    // If the assertion lets execution go on, such a page is skipped so listed_count_ is not
    // counted twice.
    if (page < kFirstTreePage || test(listed_, page)) continue;
    list(page);
    // With new_from 500, page 600 has no durable image to keep and is reusable at once; page 300
    // waits unless it was taken since the last flush.
    if (page >= new_from || test(taken_, page)) {
      make_reusable(page);
    } else {
      waiting_.push_back(page);
    }
  }
}

std::optional<uint32_t> FreePages::take(uint64_t durable_flushes) {
  catch_up(durable_flushes);
  if (reusable_count_ == 0) return std::nullopt;
  // lowest_word_ skips words known empty; countr_zero picks the lowest bit, so word 3 holding
  // 0b1000 yields page 195 (3 × 64 + 3).
  for (size_t word = lowest_word_; word < reusable_.size(); ++word) {
    if (reusable_[word] == 0) continue;
    lowest_word_ = word;
    const uint32_t page = static_cast<uint32_t>(word * 64 + static_cast<size_t>(std::countr_zero(reusable_[word])));
    NORVANE_ASSERT(test(listed_, page));  // reusable pages are listed
    reset(reusable_, page);
    reset(listed_, page);
    --reusable_count_;
    --listed_count_;
    mark_changed(page);
    // This test keeps taken_list_ free of duplicates when a page is taken, given back and taken
    // again before catch_up.
    if (!test(taken_, page)) {
      set(taken_, page);
      taken_list_.push_back(page);
    }
    return page;
  }
  NORVANE_ASSERT(false);  // the count says a page is there
  return std::nullopt;
}

void FreePages::give_back(std::span<const uint32_t> pages) {
  for (const uint32_t page : pages) {
    NORVANE_ASSERT(!test(listed_, page));
    // These pages were taken, so they are not in use in the durable state and skip the wait.
    if (test(listed_, page)) continue;
    list(page);
    make_reusable(page);
  }
}

void FreePages::adopt(std::span<const uint32_t> pages, bool changed) {
  for (const uint32_t page : pages) {
    // Already-listed pages are skipped so adopting a list twice counts nothing twice.
    if (page < kFirstTreePage || test(listed_, page)) continue;
    set(listed_, page);
    ++listed_count_;
    make_reusable(page);
    if (changed) mark_changed(page);
  }
}

// This also drops durable_seen_ and the waiting and taken lists.
void FreePages::clear() { *this = FreePages(); }

std::vector<uint32_t> FreePages::changed_blocks() const {
  std::vector<uint32_t> blocks;
  for (uint32_t block = 0; block < changed_.size(); ++block) {
    if (changed_[block] != 0) blocks.push_back(block);
  }
  return blocks;
}

void FreePages::copy_block(uint32_t block, std::span<uint8_t, kBlockBytes> out) const {
  const size_t first_word = static_cast<size_t>(block) * kWordsPerBlock;
  for (size_t w = 0; w < kWordsPerBlock; ++w) {
    // Words past the end of listed_ read as zero.
    const uint64_t word = first_word + w < listed_.size() ? listed_[first_word + w] : 0;
    // Byte b of a word gets its bits 8b to 8b+7, matching the header's bit layout.
    for (size_t b = 0; b < 8; ++b) out[w * 8 + b] = static_cast<uint8_t>(word >> (8 * b));
  }
}

bool FreePages::block_is_empty(uint32_t block) const {
  const size_t first_word = static_cast<size_t>(block) * kWordsPerBlock;
  for (size_t w = first_word; w < first_word + kWordsPerBlock && w < listed_.size(); ++w) {
    if (listed_[w] != 0) return false;
  }
  return true;
}

void FreePages::mark_stored(uint32_t block) {
  if (block < changed_.size()) changed_[block] = 0;
}

// Block 3 is marked through its first page, 24576.
void FreePages::mark_block_changed(uint32_t block) { mark_changed(block * kPagesPerBlock); }

}  // namespace norvane::storage::btree
