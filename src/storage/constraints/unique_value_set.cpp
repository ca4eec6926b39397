#include "storage/constraints/unique_value_set.h"

#include <algorithm>
#include <bit>
#include <functional>

#include "util/assert.h"
#include "util/binary_codec.h"

namespace norvane::storage {
namespace {

constexpr size_t kLengthBytes = sizeof(uint64_t);
constexpr size_t kFirstSlots = 16;

size_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace

UniqueValueSet::UniqueValueSet(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) insert(text);
}

std::string_view UniqueValueSet::text_at(uint64_t offset) const {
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
    if (slot != kRemovedSlot && text_at(slot - 2) == text) return i;
  }
}

void UniqueValueSet::place(uint64_t offset) {
  const size_t mask = slots_.size() - 1;
  size_t i = hash_of(text_at(offset)) & mask;
  while (slots_[i] != kEmptySlot && slots_[i] != kRemovedSlot) i = (i + 1) & mask;
  if (slots_[i] == kRemovedSlot) --removed_slots_;
  slots_[i] = offset + 2;
}

void UniqueValueSet::rebuild_index(size_t slots) {
  NORVANE_ASSERT(std::has_single_bit(slots) && slots > size_);
  slots_.assign(slots, kEmptySlot);
  removed_slots_ = 0;
  for (uint64_t offset = 0; offset < stored_.size(); offset = next_entry(offset)) {
    if (!removed_at(offset)) place(offset);
  }
}

void UniqueValueSet::reserve(size_t more) {
  // At most three quarters of the slots in use, removed ones counted.
  const size_t needed = (size_ + removed_slots_ + more) * 4 / 3 + 1;
  if (needed > slots_.size()) rebuild_index(std::bit_ceil(std::max(needed, kFirstSlots)));
}

bool UniqueValueSet::insert(std::string_view text) {
  if (contains(text)) return false;
  reserve(1);
  const uint64_t offset = stored_.size();
  char length[kLengthBytes];
  util::store_le<uint64_t>(length, text.size());
  stored_.append(length, kLengthBytes).append(text);
  place(offset);
  ++size_;
  return true;
}

bool UniqueValueSet::erase(std::string_view text) {
  const size_t i = find(text);
  if (i == kNotFound) return false;
  const uint64_t offset = slots_[i] - 2;
  util::store_le<uint64_t>(stored_.data() + offset, text.size() | kRemovedMark);
  slots_[i] = kRemovedSlot;
  ++removed_slots_;
  --size_;
  removed_bytes_ += kLengthBytes + text.size();
  if (removed_bytes_ * 2 > stored_.size()) pack();
  return true;
}

void UniqueValueSet::pack() {
  std::string packed;
  packed.reserve(stored_.size() - removed_bytes_);
  for (uint64_t offset = 0; offset < stored_.size(); offset = next_entry(offset)) {
    if (!removed_at(offset)) packed.append(stored_, offset, next_entry(offset) - offset);
  }
  stored_ = std::move(packed);
  removed_bytes_ = 0;
  rebuild_index(slots_.size());
}

void UniqueValueSet::encode_into(std::string& out) const {
  char count[kLengthBytes];
  util::store_le<uint64_t>(count, size_);
  out.append(count, kLengthBytes);
  if (removed_bytes_ == 0) {
    out.append(stored_);
    return;
  }
  // Runs of texts between removed ones, each copied at once.
  uint64_t run = 0;
  for (uint64_t offset = 0; offset < stored_.size(); offset = next_entry(offset)) {
    if (!removed_at(offset)) continue;
    out.append(stored_, run, offset - run);
    run = next_entry(offset);
  }
  out.append(stored_, run);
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
  for (uint64_t offset = 0; offset < stored_.size(); offset = next_entry(offset)) {
    if (!removed_at(offset) && !other.contains(text_at(offset))) return false;
  }
  return true;
}

}  // namespace norvane::storage
