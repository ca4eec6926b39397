// The stored form of a ConstraintManager: the "constraints" row (the constraint list, each
// as name, table, column and the kind's variant index with its payload, then the unique
// columns as key texts, each with its value set: empty, or in a row written before block
// rows existed, the values themselves), and the blocks of each column's values.
#include "storage/constraints/constraint_manager.h"

#include <algorithm>

#include "util/assert.h"
#include "util/binary_codec.h"

namespace norvane::storage {
namespace {

constexpr uint32_t kKindVariants = 4;
// Smallest encoded sizes, so a count from the input reserves no more than the input could
// hold: a text is at least its length; a constraint three texts and a variant index.
constexpr size_t kMinTextBytes = 8;
constexpr size_t kMinConstraintBytes = 3 * kMinTextBytes + 4;

std::expected<ConstraintKind, std::string> decode_kind(util::BinaryReader& in) {
  auto index = in.variant(kKindVariants, "variant index 0 <= i < 4");
  if (!index) return std::unexpected(index.error());
  ConstraintKind kind;
  kind.tag = static_cast<ConstraintKindTag>(*index);
  if (kind.tag == ConstraintKindTag::ForeignKey) {
    auto ref_table = in.text();
    if (!ref_table) return std::unexpected(ref_table.error());
    auto ref_column = in.text();
    if (!ref_column) return std::unexpected(ref_column.error());
    kind.ref_table = std::move(*ref_table);
    kind.ref_column = std::move(*ref_column);
  } else if (kind.tag == ConstraintKindTag::Reserved3) {
    auto text = in.text();
    if (!text) return std::unexpected(text.error());
    kind.reserved_text = std::move(*text);
  }
  return kind;
}

}  // namespace

std::string ConstraintManager::encode() const {
  std::string out;
  util::BinaryWriter w(out);
  w.count(constraints_.size());
  for (const Constraint& c : constraints_) {
    w.text(c.name);
    w.text(c.table);
    w.text(c.column);
    w.variant(static_cast<uint32_t>(c.kind.tag));
    if (c.kind.tag == ConstraintKindTag::ForeignKey) {
      w.text(c.kind.ref_table);
      w.text(c.kind.ref_column);
    } else if (c.kind.tag == ConstraintKindTag::Reserved3) {
      w.text(c.kind.reserved_text);
    }
  }
  // The values are in the block rows: each column's set is written empty.
  w.count(columns_.size());
  for (const UniqueColumn& column : columns_) {
    w.text(column.key);
    w.count(0);
  }
  return out;
}

std::expected<ConstraintManager, std::string> ConstraintManager::decode(std::string_view bytes) {
  util::BinaryReader in(bytes);
  ConstraintManager manager;

  auto constraint_count = in.count();
  if (!constraint_count) return std::unexpected(constraint_count.error());
  manager.constraints_.reserve(in.reservable(*constraint_count, kMinConstraintBytes));
  for (uint64_t i = 0; i < *constraint_count; ++i) {
    Constraint c;
    for (std::string* field : {&c.name, &c.table, &c.column}) {
      auto text = in.text();
      if (!text) return std::unexpected(text.error());
      *field = std::move(*text);
    }
    auto kind = decode_kind(in);
    if (!kind) return std::unexpected(kind.error());
    c.kind = std::move(*kind);
    manager.constraints_.push_back(std::move(c));
  }

  auto entry_count = in.count();
  if (!entry_count) return std::unexpected(entry_count.error());
  for (uint64_t i = 0; i < *entry_count; ++i) {
    auto key = in.text();
    if (!key) return std::unexpected(key.error());
    auto value_count = in.count();
    if (!value_count) return std::unexpected(value_count.error());
    ValueSet values;
    values.reserve(in.reservable(*value_count, kMinTextBytes));
    for (uint64_t j = 0; j < *value_count; ++j) {
      auto value = in.text();
      if (!value) return std::unexpected(value.error());
      values.insert_stored(*value);
    }
    manager.values_in_row_ |= !values.empty();
    // A key named twice keeps its first place and its last values.
    auto [place, added] = manager.column_places_.try_emplace(*key, static_cast<uint32_t>(manager.columns_.size()));
    if (added) {
      manager.columns_.push_back({std::move(*key), std::move(values)});
    } else {
      manager.columns_[place->second].values = std::move(values);
    }
  }
  return manager;
}

std::expected<void, std::string> ConstraintManager::adopt_blocks(std::span<const StoredBlock> blocks) {
  for (const StoredBlock& block : blocks) {
    // A row that holds values holds the whole registry: blocks beside it were left by a
    // crash while the values moved out of it, and the replay registers again what changed
    // after the row. So are blocks of a column the row does not name.
    if (values_in_row_ || block.column >= columns_.size()) {
      stray_blocks_.emplace_back(block.column, block.block);
      continue;
    }
    if (auto loaded = columns_[block.column].values.load_block(block.block, block.bytes); !loaded) {
      return std::unexpected("unique values of column " + std::to_string(block.column) + " ('" +
                             columns_[block.column].key + "'), " + loaded.error());
    }
  }
  return {};
}

bool ConstraintManager::has_unstored_changes() const {
  if (row_changed_ || !stray_blocks_.empty()) return true;
  for (const UniqueColumn& column : columns_) {
    if (column.values.has_changed_blocks()) return true;
  }
  return false;
}

void ConstraintManager::prepare_store() {
  if (!values_in_row_ || !has_unstored_changes()) return;
  // The row is written without the values: every block must be written with it.
  for (UniqueColumn& column : columns_) column.values.mark_all_blocks_changed();
  row_changed_ = true;
  values_in_row_ = false;
}

std::vector<ConstraintManager::BlockWrite> ConstraintManager::changed_blocks() const {
  NORVANE_ASSERT(!values_in_row_ || !has_unstored_changes());  // prepare_store ran
  std::vector<BlockWrite> out;
  for (const auto& [column, block] : stray_blocks_) out.push_back({column, block, {}});
  for (uint32_t place = 0; place < columns_.size(); ++place) {
    auto changed = columns_[place].values.changed_blocks();
    std::sort(changed.begin(), changed.end(), [](const auto& a, const auto& b) { return a.block < b.block; });
    for (auto& block : changed) out.push_back({place, block.block, std::move(block.bytes)});
  }
  return out;
}

void ConstraintManager::stored() {
  row_changed_ = false;
  stray_blocks_.clear();
  for (UniqueColumn& column : columns_) column.values.blocks_stored();
}

}  // namespace norvane::storage
