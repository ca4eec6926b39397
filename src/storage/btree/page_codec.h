// Page codec of the B-tree: the 4096-byte page image (16-byte header with a CRC-32 of the
// body, then a 4080-byte body), the leaf, internal and overflow layouts, and the readers
// that walk them. All readers check every length against the body and report damage as
// `Corrupted`; none of them copies a body that is only read.
//
//   offset 0  u8  type (2 internal, 3 leaf, 4 overflow)   offset 1  u8  reserved
//   offset 2  u16 entry count                             offset 4  u32 next leaf / overflow page
//   offset 8  u32 CRC-32 of bytes 16..4095                offset 12 u32 reserved
//
// Leaf entry: u16 key length (0 ends the list), u16 value length (offset 2), key, value. A
// value length with bit 15 set and low bits 12 marks an overflow entry whose 12 value
// bytes are the first overflow page (u32, offset 0) and the value's total length (u64,
// offset 4).
// Internal record: u32 child, u16 key length (offset 4), key; the record with key length 0
// holds the rightmost child and ends the node.
#pragma once
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/page_size.h"
#include "storage/btree/entry_limits.h"
#include "storage/db_error.h"

namespace norvane::storage::btree {

using io::kPageSize;
inline constexpr uint32_t kPageHeaderSize = 16;
inline constexpr uint32_t kBodySize = kPageSize - kPageHeaderSize;
inline constexpr uint8_t kInternalPage = 2;
inline constexpr uint8_t kLeafPage = 3;
inline constexpr uint8_t kOverflowPage = 4;

inline constexpr uint32_t kLeafEntryHeader = 4;
inline constexpr uint32_t kMaxLeafEntries = 50;
inline constexpr uint32_t kLeafAppendLimit = 4076;     // bytes a leaf may hold after an in-place append
inline constexpr uint32_t kInternalRecordHeader = 6;
inline constexpr uint32_t kMaxInternalKeys = 40;
inline constexpr uint32_t kMaxInlineEntry = 2038;     // larger entries keep their value in overflow pages
inline constexpr uint16_t kOverflowValueMark = 0x8000 | 12;
inline constexpr uint32_t kOverflowRefSize = 12;
inline constexpr std::string_view kTombstone = "__TOMBSTONE__";

// The offsets drawn above: in the page header, in a leaf entry, in an internal record and
// in an overflow entry's value.
namespace page_layout {
inline constexpr size_t kTypeAt = 0;
inline constexpr size_t kReservedByteAt = 1;
inline constexpr size_t kCountAt = 2;
inline constexpr size_t kNextAt = 4;
inline constexpr size_t kCrcAt = 8;
inline constexpr size_t kReservedWordAt = 12;
inline constexpr size_t kEntryValueLengthAt = 2;  // after the u16 key length
inline constexpr size_t kRecordKeyLengthAt = 4;   // after the u32 child
inline constexpr size_t kRefPageAt = 0;
inline constexpr size_t kRefLengthAt = 4;
static_assert(kReservedWordAt + 4 == kPageHeaderSize);
}  // namespace page_layout

// Bytewise key order (negative, 0, positive); a prefix sorts before the longer key. Eight
// bytes at a time: keys share long prefixes (every posting starts with the same 19 bytes),
// and a memcmp call per comparison cost more than the comparison itself.
inline int compare_keys(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) {
        i += static_cast<size_t>(std::countr_zero(x ^ y)) / 8;
        return static_cast<uint8_t>(a[i]) < static_cast<uint8_t>(b[i]) ? -1 : 1;
      }
    }
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<uint8_t>(a[i]) < static_cast<uint8_t>(b[i]) ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}
inline bool key_less(std::string_view a, std::string_view b) { return compare_keys(a, b) < 0; }
inline bool has_prefix(std::string_view key, std::string_view prefix) { return key.starts_with(prefix); }

// A decoded page with an owned copy of its body (used where a page is rewritten).
struct BTreePage {
  uint8_t page_type = 0;
  uint8_t reserved = 0;
  uint16_t count = 0;
  uint32_t next_leaf = 0;
  uint32_t checksum = 0;  // as read; encode recomputes it
  uint32_t reserved_word = 0;
  std::array<uint8_t, kBodySize> data{};

  // "Invalid page size: {}" (Corrupted) or PageChecksum with `page`.
  static DbResult<BTreePage> decode(uint32_t page, std::span<const uint8_t> image);
  std::array<uint8_t, kPageSize> encode() const;
  // The image without its CRC (left 0), for a page the flush seals.
  void encode_unsealed(std::span<uint8_t, kPageSize> image) const;
};

// A checked, borrowed view of a page image: its CRC was verified (now or at an earlier
// read), nothing was copied. Valid while the image it points into is.
class PageView {
 public:
  static DbResult<PageView> open(uint32_t page, std::span<const uint8_t> image);
  // A view of an image known to be good (checked before, or built by this process);
  // only its size is checked.
  static DbResult<PageView> trusted(uint32_t page, std::span<const uint8_t> image);
  uint32_t number() const { return number_; }
  uint8_t type() const { return image_[0]; }
  uint16_t count() const;
  uint32_t next() const;
  std::span<const uint8_t> body() const { return image_.subspan(kPageHeaderSize, kBodySize); }

 private:
  PageView(uint32_t number, std::span<const uint8_t> image) : number_(number), image_(image) {}
  uint32_t number_;
  std::span<const uint8_t> image_;
};

// Computes and stores the CRC of a whole page image (done once per page, as it is written).
void seal_page(std::span<uint8_t> image);

// Where a leaf entry's value lives.
struct OverflowRef {
  uint32_t first_page = 0;
  uint64_t length = 0;
};

// Appends one entry to the leaf image in place at body offset `used` (where its entries
// end) and raises the entry count; the CRC is left to `seal_page`. False (nothing written)
// when the entry does not fit.
bool append_leaf_entry(std::span<uint8_t> image, uint32_t used, std::string_view key, std::string_view value,
                       const std::optional<OverflowRef>& overflow);

// One leaf entry as stored. `value` holds the inline bytes, or the 12 reference bytes of an
// overflow entry (then `overflow` is set).
struct LeafEntryView {
  std::string_view key;
  std::string_view value;
  std::optional<OverflowRef> overflow;
  uint32_t stored_size = 0;  // 4 + key length + stored value length
};

// Walks a leaf body's entries in stored order. Entries are read while offset + 4 <= 4080;
// a key length of 0 ends the list; a length that runs past the body is Corrupted.
class LeafReader {
 public:
  LeafReader(uint32_t page, std::span<const uint8_t> body) : page_(page), body_(body) {}
  // The next entry, nullopt at the end, or Corrupted.
  DbResult<std::optional<LeafEntryView>> next();
  uint32_t offset() const { return offset_; }

 private:
  uint32_t page_;
  std::span<const uint8_t> body_;
  uint32_t offset_ = 0;
  bool done_ = false;
};

// The newest (last stored) entry of `key` in a leaf body, or nullopt; one tight walk with
// LeafReader's checks (and its Corrupted texts for damage anywhere in the body), without
// handing out each entry.
DbResult<std::optional<LeafEntryView>> newest_entry_of(uint32_t page, std::span<const uint8_t> body,
                                                        std::string_view key);

// Where a leaf body's entries end and how many there are, with the checks LeafReader
// makes (and its Corrupted texts), without handing out each entry; and whether any of
// them keeps its value in an overflow chain.
struct LeafExtent {
  uint32_t used = 0;
  uint32_t count = 0;
  bool chained = false;
};
DbResult<LeafExtent> leaf_extent(uint32_t page, std::span<const uint8_t> body);
// Every entry of a leaf body in stored order, appended to `out`, with the checks of
// LeafReader (and its Corrupted texts) in one tight walk.
DbResult<void> leaf_entries(uint32_t page, std::span<const uint8_t> body, std::vector<LeafEntryView>& out);
// True when a leaf body's entries may end at `used`: no room for another entry header
// there, or a key length of 0.
bool leaf_ends_at(std::span<const uint8_t> body, uint32_t used);

// One internal record; `key` empty for the terminating record.
struct BranchRecordView {
  uint32_t child = 0;
  std::string_view key;
};

// Walks an internal body's records up to and including the terminating one. A body without
// a terminating record, or with a length that runs past it, is Corrupted.
DbResult<std::vector<BranchRecordView>> read_branch_records(uint32_t page, std::span<const uint8_t> body);
// The child that receives `key`: the child of the first record whose key is greater, else
// the rightmost child. A key equal to a separator goes right.
DbResult<uint32_t> find_child(uint32_t page, std::span<const uint8_t> body, std::string_view key);

// Where the records of one internal body start, so that routing can search them by
// halves instead of walking them (a walk compares with half the separators on average).
// Kept by the tree per node it routes through; `fits` tells whether a body still has the
// layout the index was made from (its count and terminating record where they were).
struct BranchIndex {
  uint16_t keys = 0;
  uint16_t end = 0;  // where the terminating record starts
  std::array<uint16_t, kMaxInternalKeys> starts{};

  // Nothing when the body has more keyed records than kMaxInternalKeys or is damaged (the
  // walk of find_child then routes, and reports the damage).
  static std::optional<BranchIndex> of(std::span<const uint8_t> body);
  bool fits(std::span<const uint8_t> body, uint16_t count) const;
  // What find_child answers for a body that fits.
  uint32_t child_for(std::span<const uint8_t> body, std::string_view key) const;
};

// Builds leaf bodies entry by entry.
class LeafBuilder {
 public:
  LeafBuilder() {
    body_.fill(0);
    out_ = body_.data();
  }
  // Builds straight into `target`, whose body must be all zero; `finish` then sets its
  // header (`page` is not for this form). Saves copying a 4 KiB image around.
  explicit LeafBuilder(BTreePage& target) : out_(target.data.data()), target_(&target) {}
  LeafBuilder(const LeafBuilder&) = delete;
  LeafBuilder& operator=(const LeafBuilder&) = delete;
  // False when the entry does not fit in the body (nothing is written then).
  bool append_inline(std::string_view key, std::string_view value);
  bool append_overflow(std::string_view key, OverflowRef ref);
  // Copies a stored entry as it is.
  bool append_stored(const LeafEntryView& entry);
  uint32_t used() const { return used_; }
  uint16_t count() const { return count_; }
  // Whether an entry appended keeps its value in an overflow chain.
  bool chained() const { return chained_; }
  BTreePage page(uint32_t next_leaf) const;
  void finish(uint32_t next_leaf);

 private:
  bool append_raw(std::string_view key, uint16_t value_field, std::span<const uint8_t> value);
  std::array<uint8_t, kBodySize> body_;  // used when no target is given
  uint8_t* out_ = nullptr;
  BTreePage* target_ = nullptr;
  uint32_t used_ = 0;
  uint16_t count_ = 0;
  bool chained_ = false;
};

// An internal record to be written.
struct BranchRecord {
  uint32_t child = 0;
  std::string key;  // empty for the terminating record
};
// Bytes the records occupy in a body (the terminating record included).
uint64_t branch_bytes(std::span<const BranchRecord> keyed, bool with_terminator = true);
// An internal page from keyed records and the rightmost child; DatabaseFull if it does not fit.
DbResult<BTreePage> build_internal(std::span<const BranchRecord> keyed, uint32_t rightmost);
// The same, built into `out`, whose body must be all zero.
DbResult<void> build_internal_into(std::span<const BranchRecord> keyed, uint32_t rightmost, BTreePage& out);

// Stored size of an entry for this key and value: inline, or with an overflow reference.
uint32_t stored_entry_size(size_t key_len, size_t value_len);
bool needs_overflow(size_t key_len, size_t value_len);

}  // namespace norvane::storage::btree
