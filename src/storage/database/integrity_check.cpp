/*
 * Builds an IntegrityReport for a whole database. For each table it counts the table, then
 * compares the live records it finds with the catalogue's row count. After the tables it appends
 * the faults from a structural walk of the tree.
 */
#include "storage/database/integrity_check.h"

namespace norvane::storage {

IntegrityReport check_integrity(Database& db) {
  IntegrityReport report;
  for (const auto& table : db.list_tables()) {
    ++report.tables_verified;
    // A failing count is recorded, but the comparison below still runs for the same table.
    if (auto n = db.count(table); !n) report.issues.push_back("table '" + table + "': " + n.error().to_string());
    // The records in the tree must be as many as the catalogue counts.
    const auto& counts = db.catalogue().row_counts;
    // Tables without a row_counts entry skip the comparison.
    if (auto counted = counts.find(table); counted != counts.end()) {
      auto rows = db.count_live_records(table);
      if (!rows) {
        report.issues.push_back("table '" + table + "': " + rows.error().to_string());
      } else if (static_cast<int64_t>(*rows) != counted->second) {
        report.issues.push_back("table '" + table + "': " + std::to_string(*rows) + " records, the catalogue counts " +
                                std::to_string(counted->second));
      }
    }
  }
  const auto structure = db.tree().check_structure(db.file());
  report.issues.insert(report.issues.end(), structure.faults.begin(), structure.faults.end());
  report.pages_checked = structure.pages_checked;
  return report;
}

}  // namespace norvane::storage
