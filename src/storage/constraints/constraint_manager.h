// ConstraintManager: the unique and foreign-key constraints of all tables of one engine and
// the registry of values already used in every unique column. It answers the checks that
// record insert, update and delete make before they write, and registers/releases unique
// values after the write has succeeded (the caller drives that order). It never reads
// records itself: foreign-key checks pull the rows of a table through a TableRowsReader
// that the owning engine supplies. Single-value checks answer the violation text; the
// checks that may read rows answer DbError::Validation carrying that text, and return
// errors of the row reader unchanged.
//
// Locking: `check_unique` holds the manager's own lock while it looks a value up; every
// other change must be serialised by the owner (one operation at a time).
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/constraints/constraint.h"
#include "storage/constraints/unique_value_set.h"
#include "storage/db_error.h"

namespace norvane::storage {

// Every record of `table`, as JSON values. A table without records (or unknown) gives an
// empty list.
using TableRowsReader = std::function<DbResult<std::vector<nlohmann::json>>(std::string_view table)>;

class ConstraintManager {
 public:
  using ValueSet = UniqueValueSet;

  ConstraintManager() = default;
  // Moving carries the constraints and registry over; the lock is never moved (each
  // manager has its own).
  ConstraintManager(ConstraintManager&& other) noexcept;
  ConstraintManager& operator=(ConstraintManager&& other) noexcept;
  ConstraintManager(const ConstraintManager&) = delete;
  ConstraintManager& operator=(const ConstraintManager&) = delete;

  // --- declaring ---------------------------------------------------------------------
  // Declares `column` of `table` unique. When the column is already unique its registered
  // values are kept. Otherwise the values of `existing_records` (the table's records) are
  // registered; if two of them collide the declaration is refused with the unique violation
  // text and nothing changes.
  std::optional<std::string> add_unique_constraint(std::string_view table, std::string_view column,
                                                   std::span<const nlohmann::json> existing_records = {});
  void add_foreign_key(std::string_view table, std::string_view column, std::string_view ref_table,
                       std::string_view ref_column);

  // --- single-value operations -------------------------------------------------------
  // The unique violation text when `value` is already used in the unique column.
  std::optional<std::string> check_unique(std::string_view table, std::string_view column,
                                          const nlohmann::json& value) const;
  // Register / release one value; true when the column is unique (the registry changed or
  // could have), so the owner knows to save the manager.
  bool add_unique_value(std::string_view table, std::string_view column, const nlohmann::json& value);
  bool remove_unique_value(std::string_view table, std::string_view column, const nlohmann::json& value);
  bool is_unique_column(std::string_view table, std::string_view column) const;

  // The foreign-key violation text when no row of `referenced_rows` holds `value` (by value
  // text) in the key's referenced column.
  static std::optional<std::string> check_foreign_key(const Constraint& foreign_key, const nlohmann::json& value,
                                                      std::span<const nlohmann::json> referenced_rows);
  // Every foreign key on (table, column), each tested against the rows of its own
  // referenced table.
  DbResult<void> check_foreign_keys(std::string_view table, std::string_view column, const nlohmann::json& value,
                                    const TableRowsReader& read_rows) const;
  // Whether a record of a referencing table still holds `value` through a foreign key to
  // (table, column).
  DbResult<bool> value_is_referenced(std::string_view table, std::string_view column, const nlohmann::json& value,
                                     const TableRowsReader& read_rows) const;
  DbResult<void> check_delete_restrict(std::string_view table, std::string_view column, const nlohmann::json& value,
                                       const TableRowsReader& read_rows) const;

  // --- whole-record operations used by the record writes ------------------------------
  // Before an insert: unique and foreign-key checks of every top-level field, in key order.
  DbResult<void> check_insert(std::string_view table, const nlohmann::json& document,
                              const TableRowsReader& read_rows) const;
  // Before an update merging `document` into `old_record`: a field whose value text is
  // unchanged skips the unique check; foreign keys are checked for every field named.
  DbResult<void> check_update(std::string_view table, const nlohmann::json& old_record,
                              const nlohmann::json& document, const TableRowsReader& read_rows) const;
  // Before a delete: no top-level value of `old_record` may still be referenced.
  DbResult<void> check_delete(std::string_view table, const nlohmann::json& old_record,
                              const TableRowsReader& read_rows) const;
  // After the write: register the unique values of a new record / move the registrations of
  // an updated record (including fields it gained or lost) / release those of a deleted one.
  // Each returns true when a unique column was involved (the manager needs saving).
  bool register_record(std::string_view table, const nlohmann::json& record);
  bool reregister_record(std::string_view table, const nlohmann::json& old_record, const nlohmann::json& new_record);
  bool release_record(std::string_view table, const nlohmann::json& record);

  // --- inspection ----------------------------------------------------------------------
  const std::vector<Constraint>& constraints() const { return constraints_; }
  std::vector<const Constraint*> constraints_for_table(std::string_view table) const;
  bool has_foreign_keys() const;
  // The registered values of a unique column; nullptr when the column is not unique.
  const ValueSet* unique_values_of(std::string_view table, std::string_view column) const;

  // The text every comparison uses: strings without quotes, everything else as compact
  // JSON (so the string 7 and the number 7 compare equal, as do null and "null").
  static std::string value_key_text(const nlohmann::json& value);

  // --- stored form (the catalogue row "constraints") ----------------------------------
  std::string encode() const;
  // The same into `out`, replacing what it held (its room is reused: the registry can be
  // megabytes).
  void encode_into(std::string& out) const;
  // The decoder's message on failure (the caller reports it as corruption).
  static std::expected<ConstraintManager, std::string> decode(std::string_view bytes);

 private:
  static std::string registry_key(std::string_view table, std::string_view column);

  std::vector<Constraint> constraints_;
  std::unordered_map<std::string, ValueSet> unique_values_;  // "table:column" -> value texts
  mutable std::shared_mutex check_lock_;
};

}  // namespace norvane::storage
