// The engine rows of "_sys_metadata": catalogue, constraints and index definitions.
#include "storage/database/database.h"
#include "storage/database/record_key.h"
#include "storage/indexes/index_def.h"
#include "util/assert.h"
#include "util/json_reader.h"

namespace norvane::storage {

namespace {

// A row's value, or nullopt when the row is absent or empty (both count as absent).
DbResult<std::optional<std::string>> read_row(const Database& db, std::string_view id) {
  auto raw = db.get_raw(kMetadataTable, id);
  if (!raw) return std::unexpected(raw.error());
  if (*raw && (*raw)->empty()) return std::optional<std::string>{};
  return raw;
}

}  // namespace

DbResult<void> Database::load_catalogue() {
  auto tables = read_row(*this, kTablesRow);
  if (!tables) return std::unexpected(tables.error());
  auto auto_ids = read_row(*this, kAutoIdsRow);
  if (!auto_ids) return std::unexpected(auto_ids.error());
  auto row_counts = read_row(*this, kRowCountsRow);
  if (!row_counts) return std::unexpected(row_counts.error());

  if (*tables) {
    auto decoded = decode_table_set(**tables);
    if (!decoded) return std::unexpected(DbError::corrupted("Failed to deserialize tables: " + decoded.error()));
    catalogue_.tables = std::move(*decoded);
  }
  if (*auto_ids) {
    auto decoded = decode_auto_ids(**auto_ids);
    if (!decoded) return std::unexpected(DbError::corrupted("Failed to deserialize auto_ids: " + decoded.error()));
    catalogue_.auto_ids = std::move(*decoded);
  }
  if (*row_counts) {
    // Damaged counts are not fatal: a table without a count is counted when asked, and the
    // recount of an open after a crash rebuilds them.
    if (auto decoded = decode_row_counts(**row_counts)) catalogue_.row_counts = std::move(*decoded);
  }
  if (!*tables || !*auto_ids || !*row_counts) write_state_.rows_never_stored(EngineRow::Catalogue);
  return {};
}

DbResult<void> Database::load_constraints() {
  auto row = read_row(*this, kConstraintsRow);
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};
  auto decoded = ConstraintManager::decode(**row);
  if (!decoded) return std::unexpected(DbError::corrupted("Failed to deserialize constraints"));
  constraints_ = std::move(*decoded);
  return {};
}

std::vector<std::string_view> Database::engine_row_ids(EngineRows rows) {
  std::vector<std::string_view> ids;
  if (rows.contains(EngineRow::Constraints)) ids.push_back(kConstraintsRow);
  if (rows.contains(EngineRow::Catalogue)) ids.insert(ids.end(), {kTablesRow, kAutoIdsRow, kRowCountsRow});
  return ids;
}

void Database::encode_engine_row(std::string_view id, std::string& out) const {
  if (id == kConstraintsRow) {
    constraints_.encode_into(out);
  } else if (id == kTablesRow) {
    out = encode_table_set(catalogue_.tables);
  } else if (id == kAutoIdsRow) {
    out = encode_auto_ids(catalogue_.auto_ids);
  } else {
    NORVANE_ASSERT(id == kRowCountsRow);
    out = encode_row_counts(catalogue_.row_counts);
  }
}

DbResult<void> Database::save_catalogue() {
  if (auto writable = check_writable(); !writable) return writable;
  WriteSet writes;
  if (auto staged = stage_engine_rows(writes, EngineRow::Catalogue); !staged) return staged;
  return apply_writes(writes);
}

DbResult<void> Database::save_constraints() {
  if (auto writable = check_writable(); !writable) return writable;
  WriteSet writes;
  if (auto staged = stage_engine_rows(writes, EngineRow::Constraints); !staged) return staged;
  return apply_writes(writes);
}

DbResult<void> Database::load_indexes() {
  auto row = get_raw(kMetadataTable, kIndexesRow);
  if (!row) return std::unexpected(row.error());
  apply_index_definitions(*row);
  return {};
}

void Database::apply_index_definitions(const std::optional<std::string>& definitions) {
  if (!definitions || definitions->empty()) return;
  auto defs = parse_index_defs(*definitions);
  if (!defs) return;  // an unreadable definition list does not stop the open
  for (auto& def : *defs) {
    const std::string table = def.table;
    if (indexes_.create_index(std::move(def))) continue;  // e.g. "Index already exists"
    // One record at a time: the index needs each record only while it is added.
    (void)read_table(table, [&](std::string_view, std::string_view bytes) {
      auto record = util::parse_json(bytes);
      if (!record) return ReadStep::NotJson;
      if (record->is_object()) {
        auto id = record->find("_id");
        if (id != record->end() && id->is_string()) indexes_.add_record(table, id->get<std::string>(), *record);
      }
      return ReadStep::Take;
    });
  }
}

DatabaseStats Database::total_records() const {
  DatabaseStats stats;
  stats.table_count = catalogue_.tables.size();
  for (const auto& table : catalogue_.tables) {
    if (auto rows = count_live_records(table)) stats.total_records += *rows;
  }
  stats.file_size = file_.file_len();
  stats.page_size = io::kPageSize;
  return stats;
}

}  // namespace norvane::storage
