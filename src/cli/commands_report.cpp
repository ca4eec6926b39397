// STATS and the logical backups (.BACKUP, .RESTORE).
#include <cstdio>
#include <filesystem>

#include "cli/commands.h"
#include "storage/backup/logical_backup.h"
#include "storage/database/database.h"

namespace norvane::cli {

using storage::DbError;
using storage::DbResult;

namespace {

// Writes one report row: the label in yellow, a space, the value uncoloured, then a newline. Every
// STATS row goes through it.
void append_label(std::string& out, std::string_view label, std::string_view value) {
  out += kYellow;
  out += label;
  out += kReset;
  out += ' ';
  out += value;
  out += '\n';
}

// Appended piece by piece: building the line with `"\n" + std::string(...)` makes GCC 12
// at -O3 warn falsely (-Wrestrict) inside the string's insert.
void append_heading(std::string& out, std::string_view colour, std::string_view title) {
  out += kBold;
  out += colour;
  out += title;
  out += kReset;
  out += '\n';
}

// Maps each health state to its colour; a value outside the three named states falls through the
// switch and gets green.
std::string_view health_colour(storage::HealthStatus status) {
  switch (status) {
    case storage::HealthStatus::Healthy: return kGreen;
    case storage::HealthStatus::Degraded: return kYellow;
    case storage::HealthStatus::Unhealthy: return kRed;
  }
  return kGreen;
}

// Formats with two digits after the point: 3.456 becomes "3.46" and 2 becomes "2.00".
std::string two_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

}  // namespace

// Builds the STATS text. The shell rows (current database, databases directory, commands run) are
// always present; the table totals, the health block and the slow queries follow only when a
// database is open.
std::string run_stats(const Shell& shell) {
  std::string out;
  append_heading(out, kCyan, "📊 Database Statistics");
  out += kBold;
  // An underline of 22 double-line characters beneath the heading.
  for (int i = 0; i < 22; ++i) out += "═";
  out += kReset;
  out += '\n';
  append_label(out, "Current DB:", shell.current_database ? *shell.current_database : "None");
  append_label(out, "Databases Dir:", std::filesystem::path(shell.databases_dir).string());
  append_label(out, "Commands Run:", std::to_string(shell.command_history.size()));
  const storage::Database* db = shell.database.get();
  // With no open database the report ends after the shell rows.
  if (db == nullptr) return out;

  const auto totals = db->total_records();
  append_label(out, "Tables:", std::to_string(totals.table_count));
  append_label(out, "Total Records:", std::to_string(totals.total_records));
  // Whole kilobytes by integer division, so 1536 bytes shows "1 KB" and any file under 1024 bytes
  // shows "0 KB".
  append_label(out, "File Size:", std::to_string(totals.file_size / 1024) + " KB");

  const auto& monitor = db->monitor();
  const auto stats = monitor.stats(0);
  out += '\n';
  append_heading(out, kCyan, "💓 System Health");
  // The status word carries its own health colour and reset inside the value, which append_label
  // would otherwise leave uncoloured.
  append_label(out, "Status:",
               std::string(health_colour(stats.health)) + std::string(storage::to_text(stats.health)) +
                   std::string(kReset));
  append_label(out, "Uptime:", std::to_string(stats.uptime_secs) + "s");
  append_label(out, "Total Queries:", std::to_string(stats.total_queries));
  append_label(out, "Slow Queries:", std::to_string(stats.slow_queries));
  append_label(out, "Avg Latency:", two_decimals(monitor.average_query_ms()) + "ms");

  // Asks the monitor for recent slow queries with a count of 3; the whole section, heading
  // included, is left out when the list comes back empty.
  const auto slow = monitor.recent_slow_queries(3);
  if (!slow.empty()) {
    out += '\n';
    append_heading(out, kRed, "⚠️  Recent Slow Queries");
    // Each entry is printed as "• [<duration>ms] <query>".
    for (const auto& entry : slow) out += "• [" + std::to_string(entry.duration_ms) + "ms] " + entry.query + "\n";
  }
  return out;
}

// Needs an open database. A failed snapshot or a failed save is passed back as a refusal, and
// nothing is reported as saved.
DbResult<std::string> run_backup(Shell& shell, const stmt::Backup& s) {
  auto db = require_database(shell, kNoDatabase);
  if (!db) return std::unexpected(db.error());
  // The save checks the target (never a file a database needs) before it writes.
  auto backup = storage::create_backup(**db);
  if (!backup) return std::unexpected(refusal(backup.error()));
  // The open database's own path is handed to save together with the target path.
  if (auto saved = backup->save(s.path, true, (*db)->path()); !saved) return std::unexpected(refusal(saved.error()));
  return success("Compressed backup saved to '" + s.path + "'.");
}

// The backup is loaded in full from the file first, so a file that fails to load is refused before
// restore_backup is called; the loaded backup is then moved into the restore.
DbResult<std::string> run_restore_backup(Shell& shell, const stmt::RestoreBackup& s) {
  auto db = require_database(shell, kNoDatabase);
  if (!db) return std::unexpected(db.error());
  auto backup = storage::DatabaseBackup::load(s.path);
  if (!backup) return std::unexpected(refusal(backup.error()));
  if (auto restored = storage::restore_backup(**db, std::move(*backup)); !restored) {
    return std::unexpected(refusal(restored.error()));
  }
  return success("Database restored from '" + s.path + "'.");
}

}  // namespace norvane::cli
