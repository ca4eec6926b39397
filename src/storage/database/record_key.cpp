/*
 * Builds record keys as "<table>:<id>" and checks table names and ids against the colon rule and
 * the tree's key size limit. Engine tables skip the colon rule but not the size limit.
 */
#include "storage/database/record_key.h"

namespace norvane::storage {

bool is_engine_table(std::string_view table) { return table.starts_with(kEngineTablePrefix); }

DbResult<void> refuse_engine_table(std::string_view table, EngineTableChange change) {
  if (!is_engine_table(table)) return {};
  const char* what = change == EngineTableChange::Create ? "created"
                     : change == EngineTableChange::Drop ? "dropped"
                                                         : "written to";
  return std::unexpected(
      DbError::validation("Table '" + std::string(table) + "' belongs to the engine and cannot be " + what + "."));
}

std::string record_key(std::string_view table, std::string_view id) {
  std::string key;
  key.reserve(table.size() + 1 + id.size());
  key.append(table);
  key.push_back(':');
  key.append(id);
  return key;
}

// An empty id leaves just "<table>:".
std::string table_key_prefix(std::string_view table) { return record_key(table, {}); }

DbResult<void> check_record_key(std::string_view table, std::string_view id) {
  // Engine tables may hold colons; every other table must not, because a colon would make the
  // table/id split of a key ambiguous.
  if (!is_engine_table(table)) {
    if (table.find(':') != std::string_view::npos) {
      return std::unexpected(DbError::validation("Table name '" + std::string(table) + "' must not contain ':'"));
    }
    if (id.find(':') != std::string_view::npos) return std::unexpected(DbError::validation("Key must not contain ':'"));
  }
  // The size is that of the whole record key: the table, one colon and the id.
  return btree::check_key_size(table.size() + 1 + id.size());
}

DbResult<void> check_table_name(std::string_view table) {
  if (table.empty()) return std::unexpected(DbError::validation("Table name must not be empty"));
  if (is_engine_table(table)) return {};
  std::string first_id(table);
  // For example, table "orders" is checked as the key "orders:orders_1", which is 15 bytes. An
  // insert would fail on the same size limit.
  first_id += "_1";
  return check_record_key(table, first_id);
}

}  // namespace norvane::storage
