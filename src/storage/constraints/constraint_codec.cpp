// The stored form of a ConstraintManager (the catalogue row "constraints"): the constraint
// list, each as name, table, column and the kind's variant index with its payload, then the
// unique-value registry as key texts with their value sets.
#include "storage/constraints/constraint_manager.h"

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
  encode_into(out);
  return out;
}

void ConstraintManager::encode_into(std::string& out) const {
  out.clear();
  size_t registry_bytes = 0;
  for (const auto& [key, values] : unique_values_) registry_bytes += sizeof(uint64_t) + key.size() + values.encoded_size();
  // A buffer kept for the next write of the row gets room to grow by half again: the
  // registry grows a little between two writes.
  if (const size_t least = registry_bytes + 1024; out.capacity() < least) {
    out.reserve(out.capacity() == 0 ? least : least + least / 2);
  }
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
  w.count(unique_values_.size());
  for (const auto& [key, values] : unique_values_) {
    w.text(key);
    values.encode_into(w.buffer());
  }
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
      values.insert(*value);
    }
    manager.unique_values_.insert_or_assign(std::move(*key), std::move(values));
  }
  return manager;
}

}  // namespace norvane::storage
