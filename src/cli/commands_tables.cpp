// CREATE TABLE, SHOW TABLES, DROP TABLE, VERIFY and the statements answered with fixed
// texts. Writes apply at once and no commit history is kept, so BEGIN, ROLLBACK,
// ROLLBACK TO and HISTORY are refused rather than answered with texts that claim them.
#include "cli/commands.h"
#include "cli/table_view.h"
#include "storage/database/database.h"
#include "storage/database/integrity_check.h"
#include "storage/database/record_key.h"

namespace norvane::cli {

using storage::DbError;
using storage::DbResult;

namespace {

// Builds the yellow notice for commands that only a server connection serves. For example ("📊 SHOW
// MEMORY", "view RAM database memory usage", "SHOW MEMORY") gives "📊 SHOW MEMORY — connect to
// Norvane-DB server to view RAM database memory usage." and a second line "   Usage: SHOW MEMORY;
// (in client mode)".
std::string server_notice(std::string_view emoji_and_title, std::string_view what, std::string_view usage) {
  return yellow(std::string(emoji_and_title) + " — connect to Norvane-DB server to " + std::string(what) +
                ".\n   Usage: " + std::string(usage) + ";  (in client mode)");
}

}  // namespace

// Needs an open database. Of the schema's column constraints only Unique is handed to storage, one
// entry for each Unique found, so a column listing Unique twice yields two entries; every other
// constraint kind is not passed on here.
DbResult<std::string> run_create_table(Shell& shell, const stmt::CreateTable& s) {
  auto db = require_database(shell, kNoDatabaseUse);
  if (!db) return std::unexpected(db.error());
  std::vector<storage::ColumnConstraint> unique_columns;
  if (s.schema) {
    for (const ColumnDef& column : *s.schema) {
      for (ColumnConstraint constraint : column.constraints) {
        if (constraint == ColumnConstraint::Unique) {
          unique_columns.push_back({column.name, storage::ConstraintKind::unique()});
        }
      }
    }
  }
  // Without any Unique column the plain create_table is used, which is also the path for template
  // and schema-free tables.
  auto created = unique_columns.empty() ? (*db)->create_table(s.name)
                                        : (*db)->create_table_with_constraints(s.name, std::move(unique_columns));
  if (!created) return std::unexpected(created.error());
  std::string description;
  // The reply names the template first, else the schema's column count, else schema-free; a
  // three-column schema gives "created with 3 column(s).".
  if (s.template_name) {
    description = "from template '" + *s.template_name + "'";
  } else if (s.schema) {
    description = "with " + std::to_string(s.schema->size()) + " column(s)";
  } else {
    description = "schema-free (NoSQL mode)";
  }
  return success("Table '" + s.name + "' created " + description + ".");
}

DbResult<std::string> run_show_tables(Shell& shell) {
  auto db = require_database(shell, kNoDatabaseUse);
  if (!db) return std::unexpected(db.error());
  const auto names = (*db)->list_tables();
  // An empty database answers with plain text rather than with an empty table.
  if (names.empty()) return std::string("No tables found.");
  std::vector<TableView::TableEntry> entries;
  for (const auto& name : names) {
    // A table whose count fails is still listed, showing 0 records; every row is marked "active".
    auto count = (*db)->count(name);
    entries.push_back({name, "active", count ? *count : 0});
  }
  return TableView::for_tables(entries);
}

DbResult<std::string> run_drop_table(Shell& shell, const stmt::DropTable& s) {
  auto db = require_database(shell, kNoDatabaseUse);
  if (!db) return std::unexpected(db.error());
  // The engine's own tables hold the catalogue, constraints and postings; dropping them
  // would leave a database that no longer knows its tables.
  if (storage::is_engine_table(s.name)) {
    return std::unexpected(refusal("Table '" + s.name + "' belongs to the engine and cannot be dropped."));
  }
  // Storage errors are passed back unchanged, unlike the engine-table case above, which is turned
  // into a refusal.
  if (auto dropped = (*db)->drop_table(s.name); !dropped) return std::unexpected(dropped.error());
  return success("Table '" + s.name + "' dropped.");
}

// Needs an open database; a failed check is returned as an error, not as a success carrying a
// warning.
DbResult<std::string> run_verify(Shell& shell) {
  auto db = require_database(shell, kNoDatabaseUse);
  if (!db) return std::unexpected(db.error());
  const std::vector<std::string> issues = storage::check_integrity(**db).issues;
  if (issues.empty()) return success("Hash chain verified. No tampering detected.");
  std::string message = "Integrity check failed: " + std::to_string(issues.size()) + " issue(s): ";
  // Issues are joined with "; ", so two issues a and b give "Integrity check failed: 2 issue(s):
  // a; b".
  for (size_t i = 0; i < issues.size(); ++i) {
    if (i > 0) message += "; ";
    message += issues[i];
  }
  return std::unexpected(refusal(std::move(message)));
}

// Answers statements that need no storage by choosing on the statement's alternative at compile
// time. Texts come back as answers and refusals as not_supported errors; any alternative not
// listed here is refused as "statement".
DbResult<std::string> run_fixed_text(const Statement& statement) {
  return std::visit(
      [](const auto& s) -> DbResult<std::string> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, stmt::CreateRamDatabase>) {
          return server_notice("⚡ RAM database '" + s.name + "'", "use RAM databases",
                               "CREATE DB " + s.name + " ENGINE RAM");
        } else if constexpr (std::is_same_v<T, stmt::Snapshot>) {
          return server_notice("📸 SNAPSHOT '" + s.name + "'", "snapshot RAM databases", "SNAPSHOT " + s.name);
        } else if constexpr (std::is_same_v<T, stmt::Restore>) {
          return server_notice("🔄 RESTORE '" + s.name + "'", "restore RAM databases", "RESTORE " + s.name);
        } else if constexpr (std::is_same_v<T, stmt::ShowMemory>) {
          return server_notice("📊 SHOW MEMORY", "view RAM database memory usage", "SHOW MEMORY");
        } else if constexpr (std::is_same_v<T, stmt::Describe>) {
          // DESCRIBE and DIFF answer with plain text rather than through success().
          return "Table '" + s.table + "' schema description (not yet implemented)";
        } else if constexpr (std::is_same_v<T, stmt::Commit>) {
          // COMMIT does no work here and always answers with success.
          return success("Transaction committed.");
        } else if constexpr (std::is_same_v<T, stmt::Diff>) {
          return "Diff between " + s.commit1 + " and " + s.commit2 + " (not yet implemented)";
        } else if constexpr (std::is_same_v<T, stmt::Begin>) {
          return std::unexpected(DbError::not_supported("BEGIN: each statement's writes apply at once"));
        } else if constexpr (std::is_same_v<T, stmt::Rollback>) {
          return std::unexpected(DbError::not_supported("ROLLBACK: each statement's writes apply at once"));
        } else if constexpr (std::is_same_v<T, stmt::RollbackTo>) {
          return std::unexpected(DbError::not_supported("ROLLBACK TO: no commit history is kept"));
        } else if constexpr (std::is_same_v<T, stmt::History>) {
          return std::unexpected(DbError::not_supported("HISTORY: no commit history is kept"));
        } else {
          return std::unexpected(DbError::not_supported("statement"));
        }
      },
      statement);
}

}  // namespace norvane::cli
