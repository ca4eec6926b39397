/*
 * Builds a logical backup by querying every user table in the catalogue, and replays one into a
 * database. create_backup turns each table's query result into a TableBackup. restore_backup
 * checks every table name first, then creates each table and writes its records one by one:
 * through restore_under_own_id when a record carries a text "_id", and through insert otherwise.
 * Each failure becomes a plain text that names the failing step.
 */
#include "storage/backup/logical_backup.h"

#include "storage/database/database.h"
#include "storage/database/record_key.h"
#include "util/json_writer.h"

namespace norvane::storage {

std::expected<DatabaseBackup, std::string> create_backup(Database& database) {
  // A copy: reading the tables must not walk a set that the reads could change.
  const TableSet names = std::as_const(database).catalogue().tables;
  std::vector<TableBackup> tables;
  tables.reserve(names.size());
  for (const std::string& name : names) {
    if (is_engine_table(name)) continue;
    auto records = database.query(name);
    // The first table that fails to scan ends the backup, and no partial backup is returned.
    if (!records) return std::unexpected("Failed to scan table " + name + ": " + records.error().to_string());
    tables.push_back(TableBackup{name, std::move(*records)});
  }
  return DatabaseBackup::make(std::string(kBackupDatabaseName), std::move(tables));
}

namespace {

// Stores a record under its own id, through the record writes' rule: what derives from the
// record (unique values, index entries, postings, the count, the id counter) follows it.
std::expected<void, std::string> restore_under_own_id(Database& database, const std::string& table,
                                                      const std::string& id, const nlohmann::json& record) {
  std::string text;
  // Serialization can throw, so it is caught here to report the failure as text like the other
  // steps do.
  try {
    text = util::to_json_text(record);
  } catch (const std::exception& e) {
    return std::unexpected("Failed to serialize record: " + std::string(e.what()));
  }
  if (auto restored = database.restore_record(table, id, text, record); !restored) {
    return std::unexpected("Failed to restore record " + id + ": " + restored.error().to_string());
  }
  return {};
}

}  // namespace

std::expected<void, std::string> restore_backup(Database& database, DatabaseBackup backup) {
  // All names are checked before the first create_table, so a refused backup writes nothing.
  for (const TableBackup& table : backup.tables) {
    if (is_engine_table(table.name)) {
      return std::unexpected("Failed to create table " + table.name + ": engine tables are not restored");
    }
  }
  for (TableBackup& table : backup.tables) {
    if (auto created = database.create_table(table.name); !created) {
      return std::unexpected("Failed to create table " + table.name + ": " + created.error().to_string());
    }
    for (const nlohmann::json& record : table.records) {
      // find is called only on objects. A non-object record leaves the iterator at end, so that
      // record is inserted under a new id.
      const auto id = record.is_object() ? record.find("_id") : record.end();
      // For example, {"_id": 7} has a non-text id, so it goes to insert rather than being restored
      // under 7.
      if (record.is_object() && id != record.end() && id->is_string()) {
        auto restored = restore_under_own_id(database, table.name, id->get<std::string>(), record);
        if (!restored) return restored;
      } else if (auto inserted = database.insert(table.name, record); !inserted) {
        return std::unexpected("Failed to insert record: " + inserted.error().to_string());
      }
    }
  }
  return {};
}

}  // namespace norvane::storage
