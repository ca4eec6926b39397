// Streaming reads of one table: the record scan every whole-table reader builds on, the
// count of live records, and the table read that statements use on the stored bytes.
#include "storage/btree/btree_cursor.h"
#include "storage/database/database.h"
#include "storage/database/record_key.h"

namespace norvane::storage {

// Uses the table's key prefix, so each visited id has the prefix removed.
DbResult<void> Database::scan_records(std::string_view table, const RecordVisitor& visit) const {
  const std::string prefix = table_key_prefix(table);
  return btree::for_each_live_entry(btree_, file_, prefix, [&](std::string_view key, std::string_view value) {
    // Empty values are skipped, so every reader built on this sees only live records.
    if (value.empty()) return true;  // deletion mark
    return visit(key.substr(prefix.size()), value);
  });
}

// Counts every non-empty value under the table's prefix; this is the figure the integrity check
// compares with the catalogue.
DbResult<uint64_t> Database::count_live_records(std::string_view table) const {
  uint64_t count = 0;
  auto scanned = scan_records(table, [&](std::string_view, std::string_view) {
    ++count;
    return true;
  });
  if (!scanned) return std::unexpected(scanned.error());
  return count;
}

// Times the scan and reports it to the monitor as a whole-table query, with the number of records
// the visitor took.
DbResult<void> Database::read_table(std::string_view table, const TableReadVisitor& visit) {
  const auto started = std::chrono::steady_clock::now();
  uint64_t taken = 0;
  auto scanned = scan_records(table, [&](std::string_view id, std::string_view bytes) {
    switch (visit(id, bytes)) {
      // Values that are not JSON are skipped without being counted, and the scan continues.
      case ReadStep::NotJson: return true;
      case ReadStep::Take: ++taken; return true;
      case ReadStep::TakeAndStop: ++taken; return false;
      case ReadStep::Stop: return false;
    }
    // Stops the scan for a ReadStep value that none of the cases handle.
    return false;
  });
  // A failed scan returns before anything is reported to the monitor.
  if (!scanned) return scanned;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  // The elapsed nanoseconds are split into whole seconds and the remaining nanoseconds.
  monitor_.record_query("SELECT * FROM " + std::string(table), static_cast<uint64_t>(ns / 1'000'000'000),
                        static_cast<uint32_t>(ns % 1'000'000'000), taken, taken);
  return {};
}

}  // namespace norvane::storage
