/*
 * Keeps a set of distinct texts in one byte string as length-prefixed entries, with a
 * linear-probing hash index of entry offsets over it. An insert appends an entry and places its
 * offset in the index. An erase sets a mark bit in the entry's length and leaves a removed slot;
 * once removed bytes pass half the string, every live entry is copied and the index is rebuilt.
 * Entries are grouped into numbered blocks, each a contiguous range of the string, and changed
 * blocks are listed until `blocks_stored`. `load_block` appends stored blocks in ascending order
 * and drops texts already held.
 */
#include "storage/constraints/unique_value_set.h"

#include <algorithm>
#include <bit>
#include <functional>

#include "util/assert.h"
#include "util/binary_codec.h"

namespace norvane::storage {
namespace {

constexpr size_t kLengthBytes = sizeof(uint64_t);
// The smallest index `reserve` builds, so the first insert makes 16 slots instead of growing the
// index slot by slot.
constexpr size_t kFirstSlots = 16;

size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

UniqueValueSet::UniqueValueSet(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) insert(text);
}

std::string_view UniqueValueSet::text_at(uint64_t offset) const {
  // The removed mark lives in the length's top bit, so it is masked off first; this lets `text_at`
  // read removed entries too.
  const uint64_t length = util::load_le<uint64_t>(stored_.data() + offset) & ~kRemovedMark;
  return std::string_view(stored_).substr(offset + kLengthBytes, length);
}

bool UniqueValueSet::removed_at(uint64_t offset) const {
  return (util::load_le<uint64_t>(stored_.data() + offset) & kRemovedMark) != 0;
}

uint64_t UniqueValueSet::next_entry(uint64_t offset) const {
  return offset + kLengthBytes + (util::load_le<uint64_t>(stored_.data() + offset) & ~kRemovedMark);
}

size_t UniqueValueSet::find(std::string_view text) const {
  if (slots_.empty()) return kNotFound;
  const size_t mask = slots_.size() - 1;
  // The index always keeps empty slots, so every probe ends.
  for (size_t i = hash_of(text) & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == kEmptySlot) return kNotFound;
    // Slots hold offset plus 2 so that 0 and 1 stay free for the empty and removed markers.
    // Removed slots are stepped over rather than ending the probe, so texts placed past them stay
    // reachable.
    if (slot != kRemovedSlot && text_at(slot - 2) == text) return i;
  }
}

void UniqueValueSet::place(uint64_t offset) {
  const size_t mask = slots_.size() - 1;
  size_t i = hash_of(text_at(offset)) & mask;
  while (slots_[i] != kEmptySlot && slots_[i] != kRemovedSlot) i = (i + 1) & mask;
  // The first removed slot on the probe is reused, which takes it off the removed count; no
  // duplicate check is made here, so callers test `contains` first.
  if (slots_[i] == kRemovedSlot) --removed_slots_;
  slots_[i] = offset + 2;
}

void UniqueValueSet::rebuild_index(size_t slots) {
  // The mask in `find` and `place` needs a power of two, and more slots than texts keeps an empty
  // slot that ends every probe.
  NORVANE_ASSERT(std::has_single_bit(slots) && slots > size_);
  slots_.assign(slots, kEmptySlot);
  removed_slots_ = 0;
  // A fresh index has no removed slots: entries marked removed are simply not placed again.
  for (uint64_t offset = 0; offset < stored_.size(); offset = next_entry(offset)) {
    if (!removed_at(offset)) place(offset);
  }
}

void UniqueValueSet::reserve(size_t more) {
  // At most three quarters of the slots in use, removed ones counted.
  const size_t needed = (size_ + removed_slots_ + more) * 4 / 3 + 1;
  if (needed > slots_.size()) rebuild_index(std::bit_ceil(std::max(needed, kFirstSlots)));
}

size_t UniqueValueSet::block_at(uint64_t offset) const {
  // The last block starting at or before the offset: a block emptied by packing starts
  // where the next one does and comes before it.
  auto after = std::upper_bound(blocks_.begin(), blocks_.end(), offset,
                                [](uint64_t at, const Block& block) { return at < block.start; });
  NORVANE_ASSERT(after != blocks_.begin());
  const size_t place = static_cast<size_t>(after - blocks_.begin()) - 1;
  NORVANE_ASSERT(offset < blocks_[place].end);
  return place;
}

void UniqueValueSet::mark_changed(size_t place) {
  // Each place enters `changed_` once, however often its block changes.
  if (blocks_[place].changed) return;
  blocks_[place].changed = true;
  changed_.push_back(place);
}

bool UniqueValueSet::insert(std::string_view text) { return add(text, true); }

bool UniqueValueSet::insert_stored(std::string_view text) { return add(text, false); }

bool UniqueValueSet::add(std::string_view text, bool changes_block) {
  if (contains(text)) return false;
  reserve(1);
  const uint64_t entry = kLengthBytes + text.size();
  // The newest block takes the text while it has room; an empty one always does.
  if (blocks_.empty() || (blocks_.back().live_bytes != 0 && blocks_.back().live_bytes + entry > kBlockBytes)) {
    // The next block number would wrap to 0.
    NORVANE_ASSERT(next_block_ != UINT32_MAX);
    // A new block starts empty at the current end of `stored_`.
    blocks_.push_back({next_block_++, stored_.size(), stored_.size(), 0, false});
  }
  const uint64_t offset = stored_.size();
  char length[kLengthBytes];
  util::store_le<uint64_t>(length, text.size());
  stored_.append(length, kLengthBytes).append(text);
  // `reserve(1)` above guarantees `place` a free slot; it runs after the append so `text_at` can
  // read the new entry.
  place(offset);
  ++size_;
  Block& newest = blocks_.back();
  // This holds only because texts are appended nowhere but to the newest block, and
  // `blocks_stored` keeps that block.
  NORVANE_ASSERT(newest.end == offset);  // the newest block ends where the texts do
  newest.end = stored_.size();
  newest.live_bytes += entry;
  if (changes_block) mark_changed(blocks_.size() - 1);
  return true;
}

void UniqueValueSet::remove_entry(uint64_t offset, uint64_t length) {
  // Only the length is overwritten; the text bytes stay until `pack`.
  util::store_le<uint64_t>(stored_.data() + offset, length | kRemovedMark);
  removed_bytes_ += kLengthBytes + length;
}

bool UniqueValueSet::erase(std::string_view text) {
  const size_t i = find(text);
  if (i == kNotFound) return false;
  const uint64_t offset = slots_[i] - 2;
  const size_t place = block_at(offset);
  // The stored length equals `text.size()`, since `find` matched the texts byte for byte.
  remove_entry(offset, text.size());
  slots_[i] = kRemovedSlot;
  ++removed_slots_;
  --size_;
  blocks_[place].live_bytes -= kLengthBytes + text.size();
  mark_changed(place);
  // For example, 501 removed bytes in a 1000-byte string trigger packing; 500 do not.
  if (removed_bytes_ * 2 > stored_.size()) pack();
  return true;
}

void UniqueValueSet::pack() {
  // Every block keeps its texts: only where they lie changes.
  std::string packed;
  packed.reserve(stored_.size() - removed_bytes_);
  for (Block& block : blocks_) {
    const uint64_t start = packed.size();
    for (uint64_t offset = block.start; offset < block.end; offset = next_entry(offset)) {
      if (!removed_at(offset)) packed.append(stored_, offset, next_entry(offset) - offset);
    }
    // Blocks are walked in order, so they stay contiguous and ordered; a block with no live texts
    // gets start == end at the next block's start.
    block.start = start;
    block.end = packed.size();
    NORVANE_ASSERT(block.end - block.start == block.live_bytes);
  }
  stored_ = std::move(packed);
  removed_bytes_ = 0;
  // Every offset may have moved, so the index is rebuilt at its current size, which also clears
  // the removed slots.
  rebuild_index(slots_.size());
}

std::vector<UniqueValueSet::BlockBytes> UniqueValueSet::changed_blocks() const {
  std::vector<BlockBytes> out;
  out.reserve(changed_.size());
  for (size_t place : changed_) {
    const Block& block = blocks_[place];
    BlockBytes& row = out.emplace_back();
    row.block = block.number;
    row.bytes.reserve(block.live_bytes);
    // With no removed entries in its range, the block is copied in one piece; an emptied block
    // yields empty bytes.
    if (block.end - block.start == block.live_bytes) {
      row.bytes.append(stored_, block.start, block.live_bytes);
      continue;
    }
    for (uint64_t offset = block.start; offset < block.end; offset = next_entry(offset)) {
      if (!removed_at(offset)) row.bytes.append(stored_, offset, next_entry(offset) - offset);
    }
  }
  return out;
}

void UniqueValueSet::mark_all_blocks_changed() {
  for (size_t place = 0; place < blocks_.size(); ++place) mark_changed(place);
}

void UniqueValueSet::blocks_stored() {
  bool emptied = false;
  for (size_t place : changed_) {
    blocks_[place].changed = false;
    emptied |= blocks_[place].live_bytes == 0;
  }
  // `changed_` is cleared before `erase_if` shifts places in `blocks_`, which would make its
  // entries point at the wrong blocks.
  changed_.clear();
  if (!emptied || blocks_.empty()) return;
  // A block that holds nothing has no row left: it goes, but for the newest, which the next
  // text joins. Its removed texts stay where they lie until the next packing.
  const Block newest = blocks_.back();
  std::erase_if(blocks_, [](const Block& block) { return block.live_bytes == 0; });
  // If the newest block was emptied and erased, it is put back so the next text joins it and its
  // end still matches the end of `stored_`.
  if (blocks_.empty() || blocks_.back().number != newest.number) blocks_.push_back(newest);
}

std::expected<void, std::string> UniqueValueSet::load_block(uint32_t block, std::string_view bytes) {
  const std::string name = "block " + std::to_string(block);
  if (!blocks_.empty() && block <= blocks_.back().number) return std::unexpected(name + " comes out of order");
  // `next_block_ = block + 1` would wrap to 0.
  if (block == UINT32_MAX) return std::unexpected(name + " has no number after it");
  size_t texts = 0;
  // The whole block is checked before anything changes, so bad bytes leave the set as it was; it
  // also counts texts for `reserve`.
  for (size_t at = 0; at < bytes.size(); ++texts) {
    if (bytes.size() - at < kLengthBytes) return std::unexpected(name + " ends inside a text's length");
    const uint64_t length = util::load_le<uint64_t>(bytes.data() + at);
    // Comparing against the remaining bytes avoids overflowing `at + length`; any length carrying
    // the removed mark is too large to pass.
    if (length > bytes.size() - at - kLengthBytes) {
      return std::unexpected(name + " holds a text of " + std::to_string(length) + " bytes past its end");
    }
    at += kLengthBytes + length;
  }
  // Reserving for every text up front means `place` never runs out of slots in the loop; texts
  // dropped as duplicates are over-counted.
  reserve(texts);
  blocks_.push_back({block, stored_.size(), stored_.size(), 0, false});
  next_block_ = block + 1;
  stored_.append(bytes);
  blocks_.back().end = stored_.size();
  for (uint64_t offset = blocks_.back().start; offset < stored_.size(); offset = next_entry(offset)) {
    const std::string_view text = text_at(offset);
    // A text held already, from an earlier block or earlier in this one, is marked removed, and
    // the block is flagged so its row is rewritten without it.
    if (contains(text)) {
      remove_entry(offset, text.size());
      mark_changed(blocks_.size() - 1);
      continue;
    }
    place(offset);
    ++size_;
    blocks_.back().live_bytes += kLengthBytes + text.size();
  }
  return {};
}

std::vector<std::string> UniqueValueSet::sorted() const {
  std::vector<std::string> texts;
  texts.reserve(size_);
  for (uint64_t offset = 0; offset < stored_.size(); offset = next_entry(offset)) {
    if (!removed_at(offset)) texts.emplace_back(text_at(offset));
  }
  std::sort(texts.begin(), texts.end());
  return texts;
}

bool UniqueValueSet::operator==(const UniqueValueSet& other) const {
  if (size_ != other.size_) return false;
  // Both sets hold distinct texts, so equal sizes plus every live text here being in `other` make
  // them the same set.
  for (uint64_t offset = 0; offset < stored_.size(); offset = next_entry(offset)) {
    if (!removed_at(offset) && !other.contains(text_at(offset))) return false;
  }
  return true;
}

}  // namespace norvane::storage
