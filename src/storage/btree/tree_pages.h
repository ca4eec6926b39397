// Reading tree pages out of the mapped file, for the tree's own modules: bounds-checked page
// views, the descent from the root to a key's leaf, and overflow chains. Every failure is a
// DbError; nothing here writes.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/mmap_file.h"
#include "storage/btree/page_codec.h"

namespace norvane::storage::btree {

// Deepest tree the readers follow; a deeper descent is a cycle in damaged pages.
inline constexpr uint32_t kMaxTreeDepth = 64;

// How a read checks a page's CRC: once per page after open (pages this process wrote are
// trusted), or anew on every read (the integrity check).
enum class PageCheck { Once, Always };

// The checked view of page `page`; page 0 (the header) and pages beyond the file are Corrupted.
DbResult<PageView> read_page(const io::MmapFile& file, uint32_t page, PageCheck check = PageCheck::Once);

// Asks for every cache line of `bytes` (a page or its body) at once, so that a scan that
// reads each step's offset from the step before waits for about one memory round trip
// instead of one per line.
inline void prefetch_lines(std::span<const uint8_t> bytes) {
  for (size_t at = 0; at < bytes.size(); at += 64) __builtin_prefetch(bytes.data() + at);
}

// A page the leaf chain reaches must be a leaf: Corrupted naming it otherwise.
DbResult<void> expect_chain_leaf(const PageView& view);
// One step along the leaf chain: the leaf after `leaf`, read (its CRC checked as `check`
// says) and of the leaf type, or nullopt at the chain's end. `steps` counts the steps a
// walk has taken; a walk of as many steps as the file has pages has met a cycle.
DbResult<std::optional<PageView>> next_leaf(const io::MmapFile& file, const PageView& leaf, uint64_t& steps,
                                            PageCheck check = PageCheck::Once);

// The internal pages passed and the leaf reached when routing `key` from `root`.
struct Descent {
  std::vector<uint32_t> internal_pages;  // root first
  PageView leaf;
};
DbResult<Descent> descend(const io::MmapFile& file, uint32_t root, std::string_view key);
// Only the leaf, without recording the path (the read path).
DbResult<PageView> descend_to_leaf(const io::MmapFile& file, uint32_t root, std::string_view key);

// Number of overflow pages a value of `length` bytes needs.
inline uint64_t overflow_pages_for(uint64_t length) { return (length + kBodySize - 1) / kBodySize; }
// Reads a whole overflow value, checking the chain (length, page types, exact chain length).
DbResult<std::string> read_overflow(const io::MmapFile& file, const OverflowRef& ref);
// Checks an overflow chain without keeping the value; returns the pages visited.
DbResult<uint64_t> check_overflow(const io::MmapFile& file, const OverflowRef& ref, PageCheck check = PageCheck::Once);
// Appends the pages of an overflow chain to `pages`, in chain order, with the checks of
// read_overflow; on damage nothing is appended.
DbResult<void> overflow_chain_pages(const io::MmapFile& file, const OverflowRef& ref, std::vector<uint32_t>& pages,
                                    PageCheck check = PageCheck::Once);

// The value of a stored entry: inline bytes, or its overflow chain read whole.
DbResult<std::string> entry_value(const io::MmapFile& file, const LeafEntryView& entry);
inline bool is_tombstone(const LeafEntryView& entry) { return !entry.overflow && entry.value == kTombstone; }
// Sorts one leaf's entries by key and keeps the newest of each key. Entries of one key
// keep their age order: the later an entry was appended, the further into the body its
// bytes lie.
void keep_newest_per_key(std::vector<LeafEntryView>& entries);

// A DbError naming a damaged page.
DbError page_fault(uint32_t page, std::string_view what);

}  // namespace norvane::storage::btree
