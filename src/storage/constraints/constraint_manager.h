// ConstraintManager: the unique and foreign-key constraints of all tables of one engine and
// the registry of values already used in every unique column. It answers the checks that
// record insert, update and delete make before they write, and registers/releases unique
// values after the write has succeeded (the caller drives that order). It never reads
// records itself: foreign-key checks pull the rows of a table through a TableRowsReader
// that the owning engine supplies. Single-value checks answer the violation text; the
// checks that may read rows answer DbError::Validation carrying that text, and return
// errors of the row reader unchanged.
//
// Stored form: the "constraints" row holds the constraint list and names the unique columns
// in the order they became unique (each with an empty value set); each column's values are
// kept in blocks (unique_value_set.h), one row each, stored by the owner. The manager knows
// what changed since it was last stored: the row (a constraint added, or values that an
// older row held moving out of it) and the blocks.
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
#include <utility>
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

  // --- stored form ----------------------------------------------------------------------
  // The "constraints" row.
  std::string encode() const;
  // Reads a "constraints" row; the decoder's message on failure (the caller reports it as
  // corruption). The values a row written before block rows existed holds join the
  // registry, and move to block rows when the registry next changes.
  static std::expected<ConstraintManager, std::string> decode(std::string_view bytes);

  // A stored block of a unique column's values: the column's place among the unique
  // columns, the block's number and its row's bytes.
  struct StoredBlock {
    uint32_t column = 0;
    uint32_t block = 0;
    std::string_view bytes;
  };
  // Takes in the stored blocks (ascending by column, then block) once the row is decoded.
  // Blocks beside a row that holds values, and blocks of a column the row does not name,
  // were left by a crash (while the values moved to blocks, or a column was declared): they
  // are cleared at the next store. The error names a block that does not read.
  std::expected<void, std::string> adopt_blocks(std::span<const StoredBlock> blocks);

  // A block row to store; empty bytes clear the row.
  struct BlockWrite {
    uint32_t column = 0;
    uint32_t block = 0;
    std::string bytes;
  };
  // Whether anything changed since the last `stored`.
  bool has_unstored_changes() const;
  // Whether the "constraints" row must be written again. Before it is, values an older row
  // holds move to blocks: `prepare_store` does that once anything is to be stored.
  bool row_changed() const { return row_changed_; }
  void prepare_store();
  // The block rows that differ from memory, those of no column first.
  std::vector<BlockWrite> changed_blocks() const;
  // The row and the blocks `changed_blocks` gave are stored.
  void stored();

  // The constraints and unique columns held now, to take back the ones a failed definition
  // adds after it (their values were never stored).
  struct DefinitionMark {
    size_t constraints = 0;
    size_t columns = 0;
  };
  DefinitionMark definition_mark() const { return {constraints_.size(), columns_.size()}; }
  void forget_definitions_after(DefinitionMark mark);

 private:
  static std::string registry_key(std::string_view table, std::string_view column);
  // The values of the unique column "table:column"; nullptr when it is not unique.
  ValueSet* values_of(std::string_view table, std::string_view column);
  const ValueSet* values_of(std::string_view table, std::string_view column) const;

  struct UniqueColumn {
    std::string key;  // "table:column"
    ValueSet values;
  };
  std::vector<Constraint> constraints_;
  std::vector<UniqueColumn> columns_;                       // in the order they became unique
  std::unordered_map<std::string, uint32_t> column_places_;  // "table:column" -> place in `columns_`
  bool row_changed_ = false;
  bool values_in_row_ = false;                      // the stored row holds the values
  std::vector<std::pair<uint32_t, uint32_t>> stray_blocks_;  // (column, block) stored for no column
  mutable std::shared_mutex check_lock_;
};

}  // namespace norvane::storage
