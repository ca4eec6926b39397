// UniqueValueSet: the value texts one unique column holds, as the registry of unique values
// keeps them. The texts lie one after another in the form the "constraints" row stores them
// (an unsigned 64-bit little-endian length, then the bytes), so that writing the row copies
// them in a few runs instead of visiting one heap node per text; an open-addressing index of
// their places answers lookups. A removed text stays in place, marked, until removed texts
// take half the bytes; then the texts are packed again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::storage {

class UniqueValueSet {
 public:
  UniqueValueSet() = default;
  UniqueValueSet(std::initializer_list<std::string_view> texts);

  // False when the text was there already.
  bool insert(std::string_view text);
  // False when the text was not there.
  bool erase(std::string_view text);
  bool contains(std::string_view text) const { return find(text) != kNotFound; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Room in the index for `more` texts beyond those held.
  void reserve(size_t more);

  // Appends the number of texts, then each text as an unsigned 64-bit length and its bytes
  // (in the order they were added).
  void encode_into(std::string& out) const;
  // The bytes `encode_into` appends.
  size_t encoded_size() const { return sizeof(uint64_t) + stored_.size() - removed_bytes_; }
  // The texts, sorted.
  std::vector<std::string> sorted() const;
  // The same texts, whatever their order.
  bool operator==(const UniqueValueSet& other) const;

 private:
  static constexpr size_t kNotFound = SIZE_MAX;
  // Index slots: empty, a removed text's, or the text's offset in `stored_` plus 2.
  static constexpr uint64_t kEmptySlot = 0;
  static constexpr uint64_t kRemovedSlot = 1;
  static constexpr uint64_t kRemovedMark = uint64_t{1} << 63;  // set in a removed text's length

  // The text stored at `offset`, and whether it was removed.
  std::string_view text_at(uint64_t offset) const;
  bool removed_at(uint64_t offset) const;
  // The end of the entry at `offset`.
  uint64_t next_entry(uint64_t offset) const;
  // The slot holding `text`, or kNotFound.
  size_t find(std::string_view text) const;
  // Puts the entry at `offset` into the first free slot of its probe.
  void place(uint64_t offset);
  // A new index of `slots` slots (a power of two) over the texts held.
  void rebuild_index(size_t slots);
  void pack();

  std::string stored_;
  std::vector<uint64_t> slots_;
  size_t size_ = 0;
  size_t removed_slots_ = 0;
  uint64_t removed_bytes_ = 0;
};

}  // namespace norvane::storage
