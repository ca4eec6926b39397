// Constraint and ConstraintKind: one unique or foreign-key rule on a top-level record field.
// The kind keeps the four variants of the stored encoding; only Unique and ForeignKey are
// ever built, the two others exist so stored rows decode and are passed over by every check.
#pragma once
#include <cstdint>
#include <string>

namespace norvane::storage {

enum class ConstraintKindTag : uint32_t {
  Unique = 0,
  ForeignKey = 1,
  Reserved2 = 2,  // no payload
  Reserved3 = 3,  // one text payload
};

struct ConstraintKind {
  ConstraintKindTag tag = ConstraintKindTag::Unique;
  std::string ref_table;      // ForeignKey only
  std::string ref_column;     // ForeignKey only
  std::string reserved_text;  // Reserved3 only

  static ConstraintKind unique() { return {}; }
  static ConstraintKind foreign_key(std::string ref_table, std::string ref_column) {
    return {ConstraintKindTag::ForeignKey, std::move(ref_table), std::move(ref_column), {}};
  }
  bool is_unique() const { return tag == ConstraintKindTag::Unique; }
  bool is_foreign_key() const { return tag == ConstraintKindTag::ForeignKey; }

  bool operator==(const ConstraintKind&) const = default;
};

struct Constraint {
  std::string name;  // "uk_<table>_<column>" or "fk_<table>_<column>_<ref table>"
  std::string table;
  std::string column;
  ConstraintKind kind;

  bool operator==(const Constraint&) const = default;
};

}  // namespace norvane::storage
