// UniqueValueSet: the value texts one unique column holds, as the registry of unique values
// keeps them. The texts lie one after another, each as an unsigned 64-bit little-endian
// length and its bytes, and an open-addressing index of their places answers lookups. A
// removed text stays in place, marked, until removed texts take half the bytes; then the
// texts are packed again.
//
// The texts are kept in blocks, each stored as one row (unique_value_rows.h): a new text
// joins the newest block while that block's texts take at most kBlockBytes (a longer text
// starts a block of its own), so blocks keep their texts for good and an insert or a
// removal changes one block. The set knows which blocks changed since they were last
// stored; a block that lost every text is stored empty (its row goes) and then forgotten.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::storage {

class UniqueValueSet {
 public:
  // The stored bytes a block's texts may take before a new block is started: its row then
  // stays in its leaf (no overflow chain), whatever its key.
  static constexpr size_t kBlockBytes = 1920;

  UniqueValueSet() = default;
  UniqueValueSet(std::initializer_list<std::string_view> texts);

  // False when the text was there already.
  bool insert(std::string_view text);
  // The same for a text stored outside the blocks (in an older row): its block does not
  // count as changed.
  bool insert_stored(std::string_view text);
  // False when the text was not there.
  bool erase(std::string_view text);
  bool contains(std::string_view text) const { return find(text) != kNotFound; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Room in the index for `more` texts beyond those held.
  void reserve(size_t more);

  // The texts, sorted.
  std::vector<std::string> sorted() const;
  // The same texts, whatever their order.
  bool operator==(const UniqueValueSet& other) const;

  // --- blocks -----------------------------------------------------------------------
  // A block as its row stores it: each text as an unsigned 64-bit little-endian length and
  // its bytes, in the order they were added; empty when the block holds no text.
  struct BlockBytes {
    uint32_t block = 0;
    std::string bytes;
  };
  // Every block changed since the last `blocks_stored`, by number.
  std::vector<BlockBytes> changed_blocks() const;
  bool has_changed_blocks() const { return !changed_.empty(); }
  // Every block counts as changed (the registry moves to block rows).
  void mark_all_blocks_changed();
  // The changed blocks are stored as `changed_blocks` gave them.
  void blocks_stored();
  // Takes in a stored block, its texts after those held. Blocks come in ascending numbers
  // and before any insert; a text held already is dropped (the block then counts as
  // changed). The error names what is wrong with the bytes.
  std::expected<void, std::string> load_block(uint32_t block, std::string_view bytes);

 private:
  static constexpr size_t kNotFound = SIZE_MAX;
  // Index slots: empty, a removed text's, or the text's offset in `stored_` plus 2.
  static constexpr uint64_t kEmptySlot = 0;
  static constexpr uint64_t kRemovedSlot = 1;
  static constexpr uint64_t kRemovedMark = uint64_t{1} << 63;  // set in a removed text's length

  // A block: the bytes [start, end) of `stored_` (its removed texts included), in the order
  // of `stored_` and of the block numbers.
  struct Block {
    uint32_t number = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t live_bytes = 0;  // the stored bytes of the texts it holds
    bool changed = false;
  };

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
  // The place in `blocks_` of the block holding the entry at `offset`.
  size_t block_at(uint64_t offset) const;
  void mark_changed(size_t place);
  // Marks the entry at `offset` removed.
  void remove_entry(uint64_t offset, uint64_t length);
  bool add(std::string_view text, bool changes_block);

  std::string stored_;
  std::vector<uint64_t> slots_;
  size_t size_ = 0;
  size_t removed_slots_ = 0;
  uint64_t removed_bytes_ = 0;
  std::vector<Block> blocks_;
  std::vector<size_t> changed_;  // places in `blocks_`
  uint32_t next_block_ = 0;
};

}  // namespace norvane::storage
