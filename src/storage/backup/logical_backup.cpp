#include "storage/backup/logical_backup.h"

#include "storage/database/database.h"
#include "storage/database/record_key.h"
#include "util/json_writer.h"

namespace norvane::storage {

std::expected<DatabaseBackup, std::string> create_backup(Database& database) {
  // A copy: reading the tables must not walk a set that the reads could change.
  const TableSet names = database.catalogue().tables;
  std::vector<TableBackup> tables;
  tables.reserve(names.size());
  for (const std::string& name : names) {
    if (is_engine_table(name)) continue;
    auto records = database.query(name);
    if (!records) return std::unexpected("Failed to scan table " + name + ": " + records.error().to_string());
    tables.push_back(TableBackup{name, std::move(*records)});
  }
  return DatabaseBackup::make(std::string(kBackupDatabaseName), std::move(tables));
}

namespace {

// Full-text postings of a record stored under its own id: derived from the records like
// every posting, so they are not logged.
DbResult<void> repost_words(Database& database, std::string_view table, std::string_view id,
                            const std::optional<nlohmann::json>& replaced, const nlohmann::json& record) {
  if (database.fast_insert()) return {};
  return database.update_postings(table, id, replaced, record);
}

// Stores a record under its own id and brings what derives from it up to date: the
// unique values and index entries of the record it replaces are released first.
std::expected<void, std::string> restore_under_own_id(Database& database, const std::string& table,
                                                      const std::string& id, const nlohmann::json& record) {
  std::string text;
  try {
    text = util::to_json_text(record);
  } catch (const std::exception& e) {
    return std::unexpected("Failed to serialize record: " + std::string(e.what()));
  }
  auto fail = [&](const DbError& error) { return std::unexpected("Failed to restore record " + id + ": " + error.to_string()); };
  auto replaced = database.get(table, id);
  if (!replaced) return fail(replaced.error());
  if (auto put = database.put(table, id, text); !put) return fail(put.error());

  bool constraints_changed = false;
  if (replaced->has_value()) {
    constraints_changed = database.constraints().reregister_record(table, **replaced, record);
    database.indexes().remove_record(table, id, **replaced);
  } else {
    constraints_changed = database.constraints().register_record(table, record);
  }
  if (constraints_changed) database.mark_constraints_dirty();
  database.indexes().add_record(table, id, record);
  if (auto posted = repost_words(database, table, id, *replaced, record); !posted) return fail(posted.error());

  // A later insert must never hand out a restored id and overwrite the record.
  if (auto number = generated_id_number(id)) {
    uint64_t& counter = database.catalogue().auto_ids[table];
    if (counter < *number) {
      counter = *number;
      database.mark_catalogue_dirty();
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> restore_backup(Database& database, DatabaseBackup backup) {
  for (const TableBackup& table : backup.tables) {
    if (is_engine_table(table.name)) {
      return std::unexpected("Failed to create table " + table.name + ": engine tables are not restored");
    }
  }
  for (TableBackup& table : backup.tables) {
    if (auto created = database.create_table(table.name); !created) {
      return std::unexpected("Failed to create table " + table.name + ": " + created.error().to_string());
    }
    bool stored_under_own_ids = false;
    for (const nlohmann::json& record : table.records) {
      const auto id = record.is_object() ? record.find("_id") : record.end();
      if (record.is_object() && id != record.end() && id->is_string()) {
        auto restored = restore_under_own_id(database, table.name, id->get<std::string>(), record);
        if (!restored) return restored;
        stored_under_own_ids = true;
      } else if (auto inserted = database.insert(table.name, record); !inserted) {
        return std::unexpected("Failed to insert record: " + inserted.error().to_string());
      }
    }
    if (stored_under_own_ids) {
      auto rows = database.count_live_records(table.name);
      if (!rows) return std::unexpected("Failed to scan table " + table.name + ": " + rows.error().to_string());
      database.catalogue().row_counts[table.name] = static_cast<int64_t>(*rows);
      database.mark_catalogue_dirty();
    }
  }
  if (auto saved = database.save_metadata(); !saved) {
    return std::unexpected("Failed to save catalogue: " + saved.error().to_string());
  }
  return {};
}

}  // namespace norvane::storage
