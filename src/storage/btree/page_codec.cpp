/*
 * Encodes and decodes B-tree page images, walks leaf and internal bodies, and builds new ones. A
 * page is accepted only when its size is exactly kPageSize and the CRC-32 of its body matches the
 * stored one; `encode` recomputes that CRC, while `encode_unsealed` and `append_leaf_entry` leave
 * it for `seal_page`. The leaf readers share one tight walk, `walk_leaf`, and rerun the body
 * through LeafReader only when that walk stops short of a proper end, so damage is reported in
 * LeafReader's words. Internal bodies are routed either by walking their records or by a
 * BranchIndex of record starts searched by halves. Builders check every limit before they write an
 * entry or record.
 */
#include "storage/btree/page_codec.h"

#include <cstring>

#include "util/assert.h"
#include "util/binary_codec.h"
#include "util/crc32.h"

namespace norvane::storage::btree {

using namespace page_layout;

namespace {

using util::load_le;
using util::store_le;

// No bounds check here: callers pass an offset and length they have already checked against
// `bytes`.
std::string_view as_text(std::span<const uint8_t> bytes, size_t offset, size_t len) {
  return {reinterpret_cast<const char*>(bytes.data()) + offset, len};
}

// The CRC covers only the body, so the header (its own CRC field included) can change without
// failing this check.
DbResult<void> check_image(uint32_t page, std::span<const uint8_t> image) {
  if (image.size() != kPageSize) return std::unexpected(DbError::corrupted("Invalid page size: " + std::to_string(image.size())));
  if (util::crc32(image.subspan(kPageHeaderSize)) != load_le<uint32_t>(image.data() + kCrcAt)) {
    return std::unexpected(DbError::page_checksum(page));
  }
  return {};
}

// Every damage report reads "page N: what" as Corrupted, so the texts of LeafReader and the record
// walkers share one form.
DbError damaged(uint32_t page, std::string_view what) {
  return DbError::corrupted("page " + std::to_string(page) + ": " + std::string(what));
}

}  // namespace

// The header fields are kept as stored; `checksum` is the value read, which check_image has just
// matched against the body.
DbResult<BTreePage> BTreePage::decode(uint32_t page, std::span<const uint8_t> image) {
  if (auto ok = check_image(page, image); !ok) return std::unexpected(ok.error());
  BTreePage out;
  out.page_type = image[kTypeAt];
  out.reserved = image[kReservedByteAt];
  out.count = load_le<uint16_t>(image.data() + kCountAt);
  out.next_leaf = load_le<uint32_t>(image.data() + kNextAt);
  out.checksum = load_le<uint32_t>(image.data() + kCrcAt);
  out.reserved_word = load_le<uint32_t>(image.data() + kReservedWordAt);
  std::memcpy(out.data.data(), image.data() + kPageHeaderSize, kBodySize);
  return out;
}

// The CRC is taken over `data`, the same bytes that become the body, so `decode` and
// `PageView::open` accept this image.
std::array<uint8_t, kPageSize> BTreePage::encode() const {
  std::array<uint8_t, kPageSize> image{};
  image[kTypeAt] = page_type;
  image[kReservedByteAt] = reserved;
  store_le<uint16_t>(image.data() + kCountAt, count);
  store_le<uint32_t>(image.data() + kNextAt, next_leaf);
  store_le<uint32_t>(image.data() + kCrcAt, util::crc32(data));
  store_le<uint32_t>(image.data() + kReservedWordAt, reserved_word);
  std::memcpy(image.data() + kPageHeaderSize, data.data(), kBodySize);
  return image;
}

// Until `seal_page` stores the CRC, `open` compares the body's CRC with the 0 written here.
void BTreePage::encode_unsealed(std::span<uint8_t, kPageSize> image) const {
  image[kTypeAt] = page_type;
  image[kReservedByteAt] = reserved;
  store_le<uint16_t>(image.data() + kCountAt, count);
  store_le<uint32_t>(image.data() + kNextAt, next_leaf);
  store_le<uint32_t>(image.data() + kCrcAt, 0);
  store_le<uint32_t>(image.data() + kReservedWordAt, reserved_word);
  std::memcpy(image.data() + kPageHeaderSize, data.data(), kBodySize);
}

DbResult<PageView> PageView::open(uint32_t page, std::span<const uint8_t> image) {
  if (auto ok = check_image(page, image); !ok) return std::unexpected(ok.error());
  return PageView(page, image);
}

// No CRC check: a view of an image never sealed, or changed after sealing, passes as long as its
// size is right.
DbResult<PageView> PageView::trusted(uint32_t page, std::span<const uint8_t> image) {
  if (image.size() != kPageSize) return std::unexpected(DbError::corrupted("Invalid page size: " + std::to_string(image.size())));
  return PageView(page, image);
}

bool append_leaf_entry(std::span<uint8_t> image, uint32_t used, std::string_view key, std::string_view value,
                       const std::optional<OverflowRef>& overflow) {
  uint8_t ref[kOverflowRefSize];
  if (overflow) {
    store_le<uint32_t>(ref + kRefPageAt, overflow->first_page);
    store_le<uint64_t>(ref + kRefLengthAt, overflow->length);
  } else if (value.size() >= 0x8000) {
    return false;
  }
  const size_t value_len = overflow ? kOverflowRefSize : value.size();
  // With a 5-byte key, an inline 10-byte value takes 4+5+10 = 19 bytes; with an overflow reference
  // it takes 4+5+12 = 21. The sum is 64-bit, so `used + size` below cannot wrap.
  const uint64_t size = kLeafEntryHeader + key.size() + value_len;
  if (image.size() != kPageSize || key.empty() || key.size() > 0xffff || used + size > kBodySize) return false;
  // What the checks above leave: the entry lies inside the body, and an inline value's
  // length fits its field below the overflow mark.
  NORVANE_ASSERT(used + size <= kBodySize);
  NORVANE_ASSERT(overflow || value.size() < 0x8000);
  // The entry goes at `used`, so the caller must pass where the entries actually end (as
  // `leaf_extent` reports); a smaller value writes over live entries.
  uint8_t* p = image.data() + kPageHeaderSize + used;
  store_le<uint16_t>(p, static_cast<uint16_t>(key.size()));
  store_le<uint16_t>(p + kEntryValueLengthAt, overflow ? kOverflowValueMark : static_cast<uint16_t>(value.size()));
  std::memcpy(p + kLeafEntryHeader, key.data(), key.size());
  const uint8_t* value_bytes = overflow ? ref : reinterpret_cast<const uint8_t*>(value.data());
  // An empty value copies nothing, so an empty view's data pointer is never handed to memcpy.
  if (value_len > 0) std::memcpy(p + kLeafEntryHeader + key.size(), value_bytes, value_len);
  // The count is raised only after the whole entry is in place; the function writes nothing on
  // every earlier false return.
  store_le<uint16_t>(image.data() + kCountAt, static_cast<uint16_t>(load_le<uint16_t>(image.data() + kCountAt) + 1));
  return true;
}

void seal_page(std::span<uint8_t> image) {
  NORVANE_ASSERT(image.size() == kPageSize);
  // The `if` keeps a wrong-sized image unwritten even where the assert does not stop it.
  if (image.size() == kPageSize) store_le<uint32_t>(image.data() + kCrcAt, util::crc32(image.subspan(kPageHeaderSize)));
}

uint16_t PageView::count() const { return load_le<uint16_t>(image_.data() + kCountAt); }
uint32_t PageView::next() const { return load_le<uint32_t>(image_.data() + kNextAt); }

namespace {

// Where one well-formed leaf entry lies in its body.
struct LeafEntrySpan {
  // `end` is offset + 4 + key_len + value_len, with value_len 12 for an overflow entry; every span
  // handed out already lies inside the body.
  uint32_t offset;
  uint16_t key_len;
  uint32_t value_len;
  bool overflow;
  uint32_t end;
};

// Sets every field of `entry` in place: a view built elsewhere and copied in whole was read
// back before its parts had left the store queue, which stalled the hot walks on every entry.
void fill_entry_view(std::span<const uint8_t> body, const LeafEntrySpan& at, LeafEntryView& entry) {
  entry.key = as_text(body, at.offset + kLeafEntryHeader, at.key_len);
  entry.value = as_text(body, at.offset + kLeafEntryHeader + at.key_len, at.value_len);
  entry.stored_size = at.end - at.offset;
  if (at.overflow) {
    // An overflow entry's value is its 12 reference bytes: the first page at offset 0, the total
    // length at offset 4.
    const auto* ref = reinterpret_cast<const uint8_t*>(entry.value.data());
    entry.overflow = OverflowRef{load_le<uint32_t>(ref + kRefPageAt), load_le<uint64_t>(ref + kRefLengthAt)};
  } else {
    // The view is filled in place, so an overflow reference left from an earlier fill must be
    // cleared.
    entry.overflow.reset();
  }
}

LeafEntryView entry_view(std::span<const uint8_t> body, const LeafEntrySpan& at) {
  LeafEntryView entry;
  fill_entry_view(body, at, entry);
  return entry;
}

// The tight walk the hot readers share: each well-formed entry in stored order, without the
// reader's result wrapper. Returns where it stopped; unless `leaf_ends_at` holds there, it
// stopped at damage, which `read_past_damage` then names.
template <typename Visit>
uint32_t walk_leaf(std::span<const uint8_t> body, Visit&& visit) {
  const uint8_t* data = body.data();
  const size_t size = body.size();
  uint32_t offset = 0;
  // Fewer than 4 bytes left is a proper end (leaf_ends_at agrees), not damage.
  while (offset + kLeafEntryHeader <= size) {
    const uint16_t key_len = load_le<uint16_t>(data + offset);
    if (key_len == 0) break;
    const uint16_t value_field = load_le<uint16_t>(data + offset + kEntryValueLengthAt);
    const bool overflow = (value_field & 0x8000) != 0;
    // Bit 15 with low bits other than 12 is damage: the walk stops here and `leaf_ends_at` is
    // false at this offset.
    if (overflow && value_field != kOverflowValueMark) break;
    const uint32_t value_len = overflow ? kOverflowRefSize : value_field;
    // Computed in 64 bits; for example, offset 4000 with key 70 and value 10 ends at 4084, past
    // the 4080-byte body, so the walk stops there.
    const uint64_t end = uint64_t{offset} + kLeafEntryHeader + key_len + value_len;
    if (end > size) break;
    visit(LeafEntrySpan{offset, key_len, value_len, overflow, static_cast<uint32_t>(end)});
    offset = static_cast<uint32_t>(end);
  }
  return offset;
}

// The slow walk for a body the tight one stopped in: LeafReader reports the damage in its
// own words. `each` sees every entry it accepts; the result is where the entries end.
template <typename Each>
DbResult<uint32_t> read_past_damage(uint32_t page, std::span<const uint8_t> body, Each&& each) {
  // Rereads from the start, so `each` sees again the entries the tight walk already visited;
  // LeafReader then returns the error for the entry the walk stopped on.
  LeafReader reader(page, body);
  while (true) {
    auto entry = reader.next();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return reader.offset();
    each(**entry);
  }
}

}  // namespace

// `done_` keeps every later call at nullopt; an error leaves the offset where it was, so a
// repeated call reports the same entry again.
DbResult<std::optional<LeafEntryView>> LeafReader::next() {
  if (done_ || offset_ + kLeafEntryHeader > body_.size()) {
    done_ = true;
    return std::nullopt;
  }
  const uint8_t* p = body_.data() + offset_;
  const uint16_t key_len = load_le<uint16_t>(p);
  if (key_len == 0) {
    done_ = true;
    return std::nullopt;
  }
  const uint16_t value_field = load_le<uint16_t>(p + kEntryValueLengthAt);
  const bool overflow = (value_field & 0x8000) != 0;
  if (overflow && value_field != kOverflowValueMark) {
    return std::unexpected(damaged(page_, "bad value length field at offset " + std::to_string(offset_)));
  }
  const uint32_t value_len = overflow ? kOverflowRefSize : value_field;
  const uint64_t end = uint64_t{offset_} + kLeafEntryHeader + key_len + value_len;
  if (end > body_.size()) {
    return std::unexpected(damaged(page_, "leaf entry at offset " + std::to_string(offset_) + " runs past the body"));
  }
  const LeafEntryView entry = entry_view(body_, {offset_, key_len, value_len, overflow, static_cast<uint32_t>(end)});
  // The offset moves only past an entry that passed every check.
  offset_ = static_cast<uint32_t>(end);
  return entry;
}

DbResult<std::optional<LeafEntryView>> newest_entry_of(uint32_t page, std::span<const uint8_t> body,
                                                        std::string_view key) {
  std::optional<uint32_t> found;
  const uint32_t stop = walk_leaf(body, [&](const LeafEntrySpan& at) {
    if (at.key_len == key.size() && std::memcmp(body.data() + at.offset + kLeafEntryHeader, key.data(), at.key_len) == 0) {
      // Later matches overwrite earlier ones, so the last one stored wins.
      found = at.offset;
    }
  });
  // Damage anywhere in the body fails the call, even when the key was found before it.
  if (!leaf_ends_at(body, stop)) {
    if (auto read = read_past_damage(page, body, [](const LeafEntryView&) {}); !read) {
      return std::unexpected(read.error());
    }
  }
  if (!found) return std::nullopt;
  // The found entry is decoded again through LeafReader at its own offset; its views still point
  // into `body`.
  LeafReader at(page, body.subspan(*found));
  auto entry = at.next();
  if (!entry) return std::unexpected(entry.error());
  return *entry;
}

DbResult<LeafExtent> leaf_extent(uint32_t page, std::span<const uint8_t> body) {
  uint32_t count = 0;
  bool chained = false;
  const uint32_t stop = walk_leaf(body, [&](const LeafEntrySpan& at) {
    ++count;
    chained |= at.overflow;
  });
  if (leaf_ends_at(body, stop)) return LeafExtent{stop, count, chained};
  // The count stays the one from the tight walk; only `chained` is gathered again.
  auto end = read_past_damage(page, body, [&](const LeafEntryView& entry) { chained |= entry.overflow.has_value(); });
  if (!end) return std::unexpected(end.error());
  return LeafExtent{*end, count, chained};
}

DbResult<void> leaf_entries(uint32_t page, std::span<const uint8_t> body, std::vector<LeafEntryView>& out) {
  const size_t first = out.size();
  const uint32_t stop = walk_leaf(body, [&](const LeafEntrySpan& at) { fill_entry_view(body, at, out.emplace_back()); });
  if (leaf_ends_at(body, stop)) return {};
  // Drops what the tight walk appended before rereading, so no entry is added twice; entries that
  // were in `out` before the call stay.
  out.resize(first);
  auto end = read_past_damage(page, body, [&](const LeafEntryView& entry) { out.push_back(entry); });
  if (!end) return std::unexpected(end.error());
  return {};
}

bool leaf_ends_at(std::span<const uint8_t> body, uint32_t used) {
  if (used > body.size()) return false;
  // With the 4080-byte body, used 4078 gives 4082 > 4080 and counts as an end; `used` past the
  // body does not.
  return used + kLeafEntryHeader > body.size() || load_le<uint16_t>(body.data() + used) == 0;
}

DbResult<std::vector<BranchRecordView>> read_branch_records(uint32_t page, std::span<const uint8_t> body) {
  std::vector<BranchRecordView> records;
  size_t offset = 0;
  while (offset + kInternalRecordHeader <= body.size()) {
    const uint32_t child = load_le<uint32_t>(body.data() + offset);
    const uint16_t key_len = load_le<uint16_t>(body.data() + offset + kRecordKeyLengthAt);
    // A length that runs past the body leaves the loop and is reported as a missing terminator.
    if (offset + kInternalRecordHeader + key_len > body.size()) break;
    records.push_back({child, as_text(body, offset + kInternalRecordHeader, key_len)});
    // The terminating record is included in the result before returning.
    if (key_len == 0) return records;
    offset += kInternalRecordHeader + key_len;
  }
  return std::unexpected(damaged(page, "internal node has no terminating record"));
}

DbResult<uint32_t> find_child(uint32_t page, std::span<const uint8_t> body, std::string_view key) {
  // A walk in record order: each record's place follows from the length of the one before,
  // so a binary search would have to walk them all first (measured slower).
  size_t offset = 0;
  while (offset + kInternalRecordHeader <= body.size()) {
    const uint32_t child = load_le<uint32_t>(body.data() + offset);
    const uint16_t key_len = load_le<uint16_t>(body.data() + offset + kRecordKeyLengthAt);
    // The terminator is taken before the length check: its key length of 0 needs no bytes beyond
    // its header.
    if (key_len == 0) return child;
    if (offset + kInternalRecordHeader + key_len > body.size()) break;
    // `key` is checked against the separator, so a key equal to a separator goes on to the records
    // after it.
    if (key_less(key, as_text(body, offset + kInternalRecordHeader, key_len))) return child;
    offset += kInternalRecordHeader + key_len;
  }
  return std::unexpected(damaged(page, "internal node has no terminating record"));
}

std::optional<BranchIndex> BranchIndex::of(std::span<const uint8_t> body) {
  NORVANE_ASSERT(body.size() <= kBodySize);  // so every offset fits its 16 bits
  BranchIndex index;
  size_t offset = 0;
  while (offset + kInternalRecordHeader <= body.size()) {
    const uint16_t key_len = load_le<uint16_t>(body.data() + offset + kRecordKeyLengthAt);
    if (key_len == 0) {
      index.end = static_cast<uint16_t>(offset);
      return index;
    }
    // A 41st keyed record or a length past the body gives no index, and routing falls back to
    // `find_child`.
    if (offset + kInternalRecordHeader + key_len > body.size() || index.keys == kMaxInternalKeys) return std::nullopt;
    index.starts[index.keys++] = static_cast<uint16_t>(offset);
    offset += kInternalRecordHeader + key_len;
  }
  return std::nullopt;
}

bool BranchIndex::fits(std::span<const uint8_t> body, uint16_t count) const {
  // Checks only the count and that a terminator still sits at `end`; the keyed records between are
  // not compared.
  return count == keys && end + kInternalRecordHeader <= body.size() && load_le<uint16_t>(body.data() + end + kRecordKeyLengthAt) == 0;
}

// Finds the first separator greater than `key`. With separators "b" and "d", key "c" ends at lo 1
// (the child of "d"), while key "d" ends at lo 2 (the rightmost child), as `find_child` would
// answer.
uint32_t BranchIndex::child_for(std::span<const uint8_t> body, std::string_view key) const {
  size_t lo = 0, hi = keys;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const uint16_t at = starts[mid];
    if (key_less(key, as_text(body, at + kInternalRecordHeader, load_le<uint16_t>(body.data() + at + kRecordKeyLengthAt)))) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return load_le<uint32_t>(body.data() + (lo < keys ? starts[lo] : end));
}

bool LeafBuilder::append_raw(std::string_view key, uint16_t value_field, std::span<const uint8_t> value) {
  const uint64_t size = kLeafEntryHeader + key.size() + value.size();
  // Every check comes before any write, so a false return leaves the body and counters as they
  // were.
  if (key.empty() || key.size() > 0xffff || used_ + size > kBodySize) return false;
  // The value field says what follows: an inline length below the overflow mark, or the
  // mark with a reference (a longer value narrowed to 16 bits would misread the entry).
  NORVANE_ASSERT((value_field & 0x8000) == 0 ? value_field == value.size()
                                             : value_field == kOverflowValueMark && value.size() == kOverflowRefSize);
  // 4080 / 5 = 816 entries at most, well within 16 bits.
  NORVANE_ASSERT(count_ < kBodySize / (kLeafEntryHeader + 1));  // entries of at least 5 bytes: the count fits
  uint8_t* p = out_ + used_;
  // Once set, `chained_` stays true for the rest of the build.
  if ((value_field & 0x8000) != 0) chained_ = true;
  store_le<uint16_t>(p, static_cast<uint16_t>(key.size()));
  store_le<uint16_t>(p + kEntryValueLengthAt, value_field);
  std::memcpy(p + kLeafEntryHeader, key.data(), key.size());
  if (!value.empty()) std::memcpy(p + kLeafEntryHeader + key.size(), value.data(), value.size());
  used_ += static_cast<uint32_t>(size);
  ++count_;
  return true;
}

bool LeafBuilder::append_inline(std::string_view key, std::string_view value) {
  if (value.size() >= 0x8000) return false;
  return append_raw(key, static_cast<uint16_t>(value.size()),
                    {reinterpret_cast<const uint8_t*>(value.data()), value.size()});
}

bool LeafBuilder::append_overflow(std::string_view key, OverflowRef ref) {
  uint8_t bytes[kOverflowRefSize];
  store_le<uint32_t>(bytes + kRefPageAt, ref.first_page);
  store_le<uint64_t>(bytes + kRefLengthAt, ref.length);
  return append_raw(key, kOverflowValueMark, bytes);
}

// The value field is rebuilt from the view: an overflow entry's `value` holds exactly its 12
// reference bytes.
bool LeafBuilder::append_stored(const LeafEntryView& entry) {
  return append_raw(entry.key, entry.overflow ? kOverflowValueMark : static_cast<uint16_t>(entry.value.size()),
                    {reinterpret_cast<const uint8_t*>(entry.value.data()), entry.value.size()});
}

void LeafBuilder::finish(uint32_t next_leaf) {
  // A builder without a target has no header to set; it is finished through `page`.
  if (target_ == nullptr) return;
  target_->page_type = kLeafPage;
  target_->count = count_;
  target_->next_leaf = next_leaf;
}

BTreePage LeafBuilder::page(uint32_t next_leaf) const {
  BTreePage page;
  page.page_type = kLeafPage;
  page.count = count_;
  page.next_leaf = next_leaf;
  page.data = body_;
  return page;
}

// Two records with 3- and 5-byte keys plus the terminator take 6+3 + 6+5 + 6 = 26 bytes.
uint64_t branch_bytes(std::span<const BranchRecord> keyed, bool with_terminator) {
  uint64_t total = with_terminator ? kInternalRecordHeader : 0;
  for (const auto& record : keyed) total += kInternalRecordHeader + record.key.size();
  return total;
}

DbResult<BTreePage> build_internal(std::span<const BranchRecord> keyed, uint32_t rightmost) {
  BTreePage page;
  if (auto built = build_internal_into(keyed, rightmost, page); !built) return std::unexpected(built.error());
  return page;
}

DbResult<void> build_internal_into(std::span<const BranchRecord> keyed, uint32_t rightmost, BTreePage& page) {
  // A key of 0xffff bytes or more, or an empty one, is rejected inside the loop; by then the page
  // already holds its type, its count and the records before it.
  if (branch_bytes(keyed) > kBodySize || keyed.size() > 0xffff) return std::unexpected(DbError::database_full());
  page.page_type = kInternalPage;
  page.count = static_cast<uint16_t>(keyed.size());
  size_t offset = 0;
  for (const auto& record : keyed) {
    // An empty key would be read back as the terminating record.
    if (record.key.empty() || record.key.size() > 0xffff) return std::unexpected(DbError::database_full());
    store_le<uint32_t>(page.data.data() + offset, record.child);
    store_le<uint16_t>(page.data.data() + offset + kRecordKeyLengthAt, static_cast<uint16_t>(record.key.size()));
    std::memcpy(page.data.data() + offset + kInternalRecordHeader, record.key.data(), record.key.size());
    offset += kInternalRecordHeader + record.key.size();
  }
  NORVANE_ASSERT(offset + kInternalRecordHeader <= kBodySize);  // branch_bytes said so
  // The terminator carries the rightmost child right after the last keyed record.
  store_le<uint32_t>(page.data.data() + offset, rightmost);
  store_le<uint16_t>(page.data.data() + offset + kRecordKeyLengthAt, 0);
  return {};
}

// With a 20-byte key, a 2014-byte value takes 4+20+2014 = 2038 bytes and stays inline; 2015 bytes
// goes to overflow.
bool needs_overflow(size_t key_len, size_t value_len) { return kLeafEntryHeader + key_len + value_len > kMaxInlineEntry; }

// With a 20-byte key and a 3000-byte value, the stored entry takes 4+20+12 = 36 bytes.
uint32_t stored_entry_size(size_t key_len, size_t value_len) {
  return static_cast<uint32_t>(kLeafEntryHeader + key_len + (needs_overflow(key_len, value_len) ? kOverflowRefSize : value_len));
}

}  // namespace norvane::storage::btree
