// The engine rows of "_sys_metadata": catalogue, constraints with the registry of unique
// values, and index definitions.
#include <algorithm>

#include "storage/database/database.h"
#include "storage/database/record_key.h"
#include "storage/database/unique_value_rows.h"
#include "storage/indexes/index_def.h"
#include "util/assert.h"
#include "util/json_reader.h"

namespace norvane::storage {

namespace {

// A row's value, or nullopt when the row is absent or empty (both count as absent).
DbResult<std::optional<std::string>> read_row(const Database& db, std::string_view id) {
  // The read's error passes through unchanged; a present value and an absent row are both
  // forwarded as they are.
  auto raw = db.get_raw(kMetadataTable, id);
  if (!raw) return std::unexpected(raw.error());
  // An empty stored value is reported as nullopt, so callers cannot tell it from a row never
  // written.
  if (*raw && (*raw)->empty()) return std::optional<std::string>{};
  return raw;
}

}  // namespace

// All three rows are read before any is decoded, so an I/O error leaves `catalogue_` untouched. A
// field whose row is absent keeps the value it already held.
DbResult<void> Database::load_catalogue() {
  auto tables = read_row(*this, kTablesRow);
  if (!tables) return std::unexpected(tables.error());
  auto auto_ids = read_row(*this, kAutoIdsRow);
  if (!auto_ids) return std::unexpected(auto_ids.error());
  auto row_counts = read_row(*this, kRowCountsRow);
  if (!row_counts) return std::unexpected(row_counts.error());

  if (*tables) {
    auto decoded = decode_table_set(**tables);
    // A bad tables or auto_ids row fails the open as Corrupted, with the decoder's text appended.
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
  // If any one of the three rows is missing, the whole Catalogue engine row is reported to
  // `write_state_` as never stored.
  if (!*tables || !*auto_ids || !*row_counts) write_state_.rows_never_stored(EngineRow::Catalogue);
  return {};
}

// The constraints row and the unique-value blocks are all read before `constraints_` is touched;
// it is replaced only after every block is adopted.
DbResult<void> Database::load_constraints() {
  auto row = read_row(*this, kConstraintsRow);
  if (!row) return std::unexpected(row.error());
  auto blocks = btree_.scan_live_records(file_, record_key(kMetadataTable, kUniqueValuesRowPrefix));
  if (!blocks) return std::unexpected(blocks.error());
  // Blocks without a constraints row are still loaded, into a default `ConstraintManager`.
  if (!*row && blocks->empty()) return {};
  ConstraintManager loaded;
  if (*row) {
    auto decoded = ConstraintManager::decode(**row);
    if (!decoded) return std::unexpected(DbError::corrupted("Failed to deserialize constraints"));
    loaded = std::move(*decoded);
  }
  // The length of the table part of a record key; removing it leaves the row id that
  // `unique_values_row_of` parses.
  const size_t prefix = table_key_prefix(kMetadataTable).size();
  std::vector<std::pair<UniqueValuesRow, std::string_view>> named;
  named.reserve(blocks->size());
  for (const auto& [key, value] : *blocks) {
    const auto id = unique_values_row_of(std::string_view(key).substr(prefix));
    // A key under the prefix that does not name a block is fatal, unlike an empty value, which is
    // skipped as an absent row.
    if (!id) return std::unexpected(DbError::corrupted("Failed to deserialize constraints: a row named '" + key + "'"));
    if (!value.empty()) named.emplace_back(*id, value);
  }
  // Keys sort "10" before "9": the blocks go in by number.
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ConstraintManager::StoredBlock> stored;
  stored.reserve(named.size());
  // The views point into `blocks`, which lives until the function returns, past `adopt_blocks`.
  for (const auto& [id, value] : named) stored.push_back({id.column, id.block, value});
  if (auto adopted = loaded.adopt_blocks(stored); !adopted) {
    return std::unexpected(DbError::corrupted("Failed to deserialize constraints: " + adopted.error()));
  }
  constraints_ = std::move(loaded);
  return {};
}

// This returns the id and bytes of each requested engine row. If any one exceeds `kMaxValueBytes`,
// it returns a Validation error and no rows at all.
DbResult<std::vector<Database::EngineRowBytes>> Database::engine_rows_to_write(EngineRows rows) {
  std::vector<EngineRowBytes> out;
  if (rows.contains(EngineRow::Constraints)) {
    // `prepare_store` runs before the changed blocks and the encoded row are taken. The
    // Constraints row is added only when it changed, while the three Catalogue rows are always
    // added in full.
    constraints_.prepare_store();
    for (auto& block : constraints_.changed_blocks()) {
      out.push_back({unique_values_row_id({block.column, block.block}), std::move(block.bytes)});
    }
    // The row after the blocks: a log cut among them keeps the row logged before, and the
    // replay registers again what the records after that row show.
    if (constraints_.row_changed()) out.push_back({std::string(kConstraintsRow), constraints_.encode()});
  }
  if (rows.contains(EngineRow::Catalogue)) {
    out.push_back({std::string(kTablesRow), encode_table_set(catalogue_.tables)});
    out.push_back({std::string(kAutoIdsRow), encode_auto_ids(catalogue_.auto_ids)});
    out.push_back({std::string(kRowCountsRow), encode_row_counts(catalogue_.row_counts)});
  }
  for (const auto& row : out) {
    if (row.value.size() > kMaxValueBytes) {
      return std::unexpected(DbError::validation("The engine's row '" + row.id + "' would take " +
                                                 std::to_string(row.value.size()) + " bytes, past the " +
                                                 std::to_string(kMaxValueBytes) + "-byte limit of a stored value"));
    }
  }
  return out;
}

// This estimates the three catalogue rows with `table` added and refuses the name if the largest
// would pass `kMaxValueBytes`. With an empty catalogue and a 5-byte name, the estimates are 21, 29
// and 29, so the largest is 29.
DbResult<void> Database::check_new_table(std::string_view table) const {
  if (auto name = check_table_name(table); !name) return name;
  // The encoded sizes of the three catalogue rows with the name in each.
  uint64_t names = 2 * sizeof(uint64_t) + table.size();
  uint64_t ids = 3 * sizeof(uint64_t) + table.size();
  // Both counts and ids charge 16 bytes plus the name for each entry, so they start from the same
  // figure.
  uint64_t counts = ids;
  // A name already in the catalogue is counted twice; `admit_table` avoids that by returning
  // before this check.
  for (const auto& name : catalogue_.tables) names += sizeof(uint64_t) + name.size();
  for (const auto& [name, id] : catalogue_.auto_ids) ids += 2 * sizeof(uint64_t) + name.size();
  for (const auto& [name, count] : catalogue_.row_counts) counts += 2 * sizeof(uint64_t) + name.size();
  const uint64_t largest = std::max({names, ids, counts});
  if (largest <= kMaxValueBytes) return {};
  return std::unexpected(DbError::validation(
      "Table '" + std::string(table) + "' cannot be made: the catalogue of " + std::to_string(catalogue_.tables.size()) +
      " tables would take " + std::to_string(largest) + " bytes, past the " + std::to_string(kMaxValueBytes) +
      "-byte limit of a stored value"));
}

DbResult<bool> Database::admit_table(std::string_view table) {
  // A name that is already known returns false, with no size check and no change.
  if (catalogue_.tables.contains(table)) return false;
  if (auto allowed = check_new_table(table); !allowed) return std::unexpected(allowed.error());
  catalogue_.tables.emplace(table);
  // The catalogue changes in memory only here; its rows are written by a later staging of the
  // Catalogue rows.
  write_state_.rows_changed(EngineRow::Catalogue);
  return true;
}

DbResult<void> Database::save_catalogue() {
  // The writable check comes first, so a read-only database stages nothing; only the one engine
  // row is staged and applied.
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
  // It uses `get_raw` rather than `read_row`, because `apply_index_definitions` itself treats an
  // empty value as absent. Only a read error fails the load.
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
    // The table name is copied because `def` is moved into `create_index` on the next line.
    const std::string table = def.table;
    // A non-empty result from `create_index` is a failure message, so the index is not filled.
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

// Records are counted live per table rather than taken from `row_counts`. A table whose count
// fails adds nothing, yet still counts toward `table_count`.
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
