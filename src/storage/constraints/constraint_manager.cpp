/*
 * Implements the constraint checks and the unique-value registry. Every comparison goes through
 * value_key_text, and a unique column is found by its "table:column" key in column_places_, which
 * gives its place in columns_. The check_* methods only read: the whole-record checks walk a
 * record's top-level fields and call check_unique and the foreign-key checks, which pull other
 * tables' rows through the supplied reader. register_record, reregister_record and release_record
 * change the value sets after a write and report whether a unique column was touched. Declarations
 * set row_changed_ so the row is stored again.
 */
#include "storage/constraints/constraint_manager.h"

#include <mutex>

#include "util/assert.h"
#include "util/json_writer.h"

namespace norvane::storage {
namespace {

using nlohmann::json;

std::string unique_violation(std::string_view column, std::string_view value_text) {
  return "Unique constraint violation: column '" + std::string(column) + "' already contains '" +
         std::string(value_text) + "'";
}

std::string foreign_key_violation(std::string_view value_text) {
  return "Foreign key constraint violation: '" + std::string(value_text) + "' not found in referenced table";
}

std::string delete_violation(std::string_view value_text, std::string_view column) {
  return "Cannot delete: value '" + std::string(value_text) + "' in column '" + std::string(column) +
         "' is referenced by foreign keys";
}

// The record's top-level field, or nullptr (also for records that are not objects).
const json* field_of(const json& record, std::string_view field) {
  // Arrays, scalars and null have no fields, so every lookup on them misses.
  if (!record.is_object()) return nullptr;
  auto it = record.find(field);
  return it == record.end() ? nullptr : &*it;
}

}  // namespace

// The flags are copied rather than reset, so `other` keeps its flag values while its containers
// are left moved-from.
ConstraintManager::ConstraintManager(ConstraintManager&& other) noexcept
    : constraints_(std::move(other.constraints_)),
      columns_(std::move(other.columns_)),
      column_places_(std::move(other.column_places_)),
      row_changed_(other.row_changed_),
      values_in_row_(other.values_in_row_),
      stray_blocks_(std::move(other.stray_blocks_)) {}

ConstraintManager& ConstraintManager::operator=(ConstraintManager&& other) noexcept {
  // On self-assignment the members would be moved onto themselves and left in a moved-from state,
  // so that case does nothing.
  if (this != &other) {
    constraints_ = std::move(other.constraints_);
    columns_ = std::move(other.columns_);
    column_places_ = std::move(other.column_places_);
    row_changed_ = other.row_changed_;
    values_in_row_ = other.values_in_row_;
    stray_blocks_ = std::move(other.stray_blocks_);
  }
  return *this;
}

// The key's size is reserved exactly: table "users" and column "email" give "users:email", which
// is 5 + 1 + 5 = 11 characters.
std::string ConstraintManager::registry_key(std::string_view table, std::string_view column) {
  std::string key;
  key.reserve(table.size() + column.size() + 1);
  key.append(table).push_back(':');
  key.append(column);
  return key;
}

ConstraintManager::ValueSet* ConstraintManager::values_of(std::string_view table, std::string_view column) {
  auto it = column_places_.find(registry_key(table, column));
  return it == column_places_.end() ? nullptr : &columns_[it->second].values;
}

const ConstraintManager::ValueSet* ConstraintManager::values_of(std::string_view table, std::string_view column) const {
  auto it = column_places_.find(registry_key(table, column));
  return it == column_places_.end() ? nullptr : &columns_[it->second].values;
}

std::string ConstraintManager::value_key_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return util::to_json_text(value);
}

// For a column that is not yet unique, the set is built apart from the registry and attached only
// once every existing value is distinct. A refusal therefore leaves columns_ and column_places_ as
// they were. Records without the field register nothing. Declaring an already-unique column skips
// the loop, keeps its values and still appends another constraint entry with the same name.
std::optional<std::string> ConstraintManager::add_unique_constraint(std::string_view table, std::string_view column,
                                                                    std::span<const json> existing_records) {
  std::string key = registry_key(table, column);
  if (!column_places_.contains(key)) {
    // A new unique column starts out holding the values its table already has, so the
    // first insert after the declaration cannot duplicate one of them.
    ValueSet used;
    for (const json& record : existing_records) {
      const json* value = field_of(record, column);
      if (value == nullptr) continue;
      std::string text = value_key_text(*value);
      // A false insert means the text is already in the set, so two records holding "a" stop the
      // declaration here.
      if (!used.insert(text)) return unique_violation(column, text);
    }
    column_places_.emplace(key, static_cast<uint32_t>(columns_.size()));
    columns_.push_back({std::move(key), std::move(used)});
  }
  // This is set on every accepted declaration, whether or not the column is new, so the row is
  // written again.
  row_changed_ = true;
  constraints_.push_back(
      Constraint{"uk_" + std::string(table) + "_" + std::string(column), std::string(table), std::string(column),
                 ConstraintKind::unique()});
  return std::nullopt;
}

// Only the entry is recorded; nothing here looks at the referenced table or column. The name, for
// example fk_orders_user_users, leaves out the referenced column.
void ConstraintManager::add_foreign_key(std::string_view table, std::string_view column, std::string_view ref_table,
                                        std::string_view ref_column) {
  row_changed_ = true;
  constraints_.push_back(Constraint{
      "fk_" + std::string(table) + "_" + std::string(column) + "_" + std::string(ref_table), std::string(table),
      std::string(column), ConstraintKind::foreign_key(std::string(ref_table), std::string(ref_column))});
}

std::optional<std::string> ConstraintManager::check_unique(std::string_view table, std::string_view column,
                                                           const json& value) const {
  // A unique_lock on the shared_mutex takes it exclusively, so concurrent calls to check_unique
  // run one at a time.
  std::unique_lock guard(check_lock_);
  const ValueSet* values = values_of(table, column);
  // A column that is not unique never reports a violation.
  if (values == nullptr) return std::nullopt;
  std::string text = value_key_text(value);
  if (values->contains(text)) return unique_violation(column, text);
  return std::nullopt;
}

// True is returned whenever the column is unique, even if the value was already registered. The
// same holds for the erase in remove_unique_value, whether or not the value was present.
bool ConstraintManager::add_unique_value(std::string_view table, std::string_view column, const json& value) {
  ValueSet* values = values_of(table, column);
  if (values == nullptr) return false;
  values->insert(value_key_text(value));
  return true;
}

bool ConstraintManager::remove_unique_value(std::string_view table, std::string_view column, const json& value) {
  ValueSet* values = values_of(table, column);
  if (values == nullptr) return false;
  values->erase(value_key_text(value));
  return true;
}

bool ConstraintManager::is_unique_column(std::string_view table, std::string_view column) const {
  return column_places_.contains(registry_key(table, column));
}

const ConstraintManager::ValueSet* ConstraintManager::unique_values_of(std::string_view table,
                                                                       std::string_view column) const {
  return values_of(table, column);
}

// The pointers refer into constraints_, so a later push_back or forget_definitions_after can
// invalidate them.
std::vector<const Constraint*> ConstraintManager::constraints_for_table(std::string_view table) const {
  std::vector<const Constraint*> out;
  for (const Constraint& c : constraints_) {
    if (c.table == table) out.push_back(&c);
  }
  return out;
}

bool ConstraintManager::has_foreign_keys() const {
  for (const Constraint& c : constraints_) {
    if (c.kind.is_foreign_key()) return true;
  }
  return false;
}

// Matching is by value text, so the number 7 matches a referenced string "7". Rows lacking the
// referenced column never match, so an empty row list fails every value. An entry that is not a
// foreign key always passes.
std::optional<std::string> ConstraintManager::check_foreign_key(const Constraint& foreign_key, const json& value,
                                                                std::span<const json> referenced_rows) {
  if (!foreign_key.kind.is_foreign_key()) return std::nullopt;
  const std::string text = value_key_text(value);
  for (const json& row : referenced_rows) {
    const json* referenced = field_of(row, foreign_key.kind.ref_column);
    if (referenced != nullptr && value_key_text(*referenced) == text) return std::nullopt;
  }
  return foreign_key_violation(text);
}

// The reader is called once per matching foreign key, so two keys on the same column read their
// tables separately. The first reader error or violation is returned.
DbResult<void> ConstraintManager::check_foreign_keys(std::string_view table, std::string_view column,
                                                     const json& value, const TableRowsReader& read_rows) const {
  for (const Constraint& c : constraints_) {
    if (!c.kind.is_foreign_key() || c.table != table || c.column != column) continue;
    auto rows = read_rows(c.kind.ref_table);
    if (!rows) return std::unexpected(rows.error());
    if (auto violation = check_foreign_key(c, value, *rows)) return std::unexpected(DbError::validation(*violation));
  }
  return {};
}

// Each foreign key pointing at (table, column) reads its referencing table. The first record whose
// field has the same value text answers true, and a reader error stops the scan.
DbResult<bool> ConstraintManager::value_is_referenced(std::string_view table, std::string_view column,
                                                      const json& value, const TableRowsReader& read_rows) const {
  const std::string text = value_key_text(value);
  for (const Constraint& c : constraints_) {
    if (!c.kind.is_foreign_key() || c.kind.ref_table != table || c.kind.ref_column != column) continue;
    auto rows = read_rows(c.table);
    if (!rows) return std::unexpected(rows.error());
    for (const json& row : *rows) {
      const json* held = field_of(row, c.column);
      if (held != nullptr && value_key_text(*held) == text) return true;
    }
  }
  return false;
}

DbResult<void> ConstraintManager::check_delete_restrict(std::string_view table, std::string_view column,
                                                        const json& value, const TableRowsReader& read_rows) const {
  auto referenced = value_is_referenced(table, column, value, read_rows);
  if (!referenced) return std::unexpected(referenced.error());
  if (*referenced) return std::unexpected(DbError::validation(delete_violation(value_key_text(value), column)));
  return {};
}

// Fields are visited in the document's key order, with the unique check before the foreign-key
// checks for each field. The first failure is returned, and a non-object document passes
// unchecked.
DbResult<void> ConstraintManager::check_insert(std::string_view table, const json& document,
                                               const TableRowsReader& read_rows) const {
  if (!document.is_object()) return {};
  for (const auto& [field, value] : document.items()) {
    if (auto violation = check_unique(table, field, value)) return std::unexpected(DbError::validation(*violation));
    if (auto checked = check_foreign_keys(table, field, value, read_rows); !checked) return checked;
  }
  return {};
}

DbResult<void> ConstraintManager::check_update(std::string_view table, const json& old_record, const json& document,
                                               const TableRowsReader& read_rows) const {
  // A merge only happens between two objects; otherwise the record is written back as it was.
  if (!old_record.is_object() || !document.is_object()) return {};
  for (const auto& [field, value] : document.items()) {
    const json* old_value = field_of(old_record, field);
    // The record's own value is in the registry: keeping it is no collision.
    const bool unchanged = old_value != nullptr && value_key_text(*old_value) == value_key_text(value);
    if (!unchanged) {
      if (auto violation = check_unique(table, field, value)) return std::unexpected(DbError::validation(*violation));
    }
    if (auto checked = check_foreign_keys(table, field, value, read_rows); !checked) return checked;
  }
  return {};
}

DbResult<void> ConstraintManager::check_delete(std::string_view table, const json& old_record,
                                               const TableRowsReader& read_rows) const {
  // With no foreign key at all, a delete can break nothing and the reader is never called.
  // Otherwise every field is offered, and value_is_referenced keeps only those a foreign key
  // points at.
  if (!old_record.is_object() || !has_foreign_keys()) return {};
  for (const auto& [field, value] : old_record.items()) {
    if (auto checked = check_delete_restrict(table, field, value, read_rows); !checked) return checked;
  }
  return {};
}

bool ConstraintManager::register_record(std::string_view table, const json& record) {
  if (!record.is_object()) return false;
  bool involved = false;
  // Using |= keeps the loop going past the first unique field, so every field gets registered.
  for (const auto& [field, value] : record.items()) involved |= add_unique_value(table, field, value);
  return involved;
}

bool ConstraintManager::reregister_record(std::string_view table, const json& old_record, const json& new_record) {
  if (!old_record.is_object() || !new_record.is_object()) return false;
  bool involved = false;
  // Every unique column of the table, so a field the record gains (or loses) is handled
  // as well as one whose value changes.
  for (const Constraint& c : constraints_) {
    if (!c.kind.is_unique() || c.table != table) continue;
    ValueSet* values = values_of(table, c.column);
    if (values == nullptr) continue;
    const json* before = field_of(old_record, c.column);
    const json* after = field_of(new_record, c.column);
    // An absent field becomes nullopt: gaining a field only inserts, losing one only erases, and
    // an unchanged text touches nothing. For example, a change from "a" to "b" erases a and
    // inserts b.
    std::optional<std::string> before_text = before ? std::optional(value_key_text(*before)) : std::nullopt;
    std::optional<std::string> after_text = after ? std::optional(value_key_text(*after)) : std::nullopt;
    if (before_text == after_text) continue;
    if (before_text) values->erase(*before_text);
    if (after_text) values->insert(*after_text);
    involved = true;
  }
  return involved;
}

// Columns before the mark keep their value sets as they are now, including values registered since
// the mark.
void ConstraintManager::forget_definitions_after(DefinitionMark mark) {
  NORVANE_ASSERT(mark.constraints <= constraints_.size() && mark.columns <= columns_.size());
  constraints_.resize(mark.constraints);
  // Keys are erased from column_places_ while columns_ still holds them, before the resize drops
  // those entries; no remaining place then points past the end.
  for (size_t place = mark.columns; place < columns_.size(); ++place) column_places_.erase(columns_[place].key);
  columns_.resize(mark.columns);
}

bool ConstraintManager::release_record(std::string_view table, const json& record) {
  // A non-object record releases nothing; otherwise each field's value is erased from its unique
  // column, if it has one.
  if (!record.is_object()) return false;
  bool involved = false;
  for (const auto& [field, value] : record.items()) involved |= remove_unique_value(table, field, value);
  return involved;
}

}  // namespace norvane::storage
