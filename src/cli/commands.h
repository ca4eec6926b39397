// The local statement handlers that `execute_statement` dispatches to while no remote
// session is held, and the answer conventions they share: ANSI colours, success texts
// wrapped in green, and the language's own refusals as DbError::Corrupted.
#pragma once
#include <string>
#include <string_view>

#include "cli/shell.h"
#include "cli/statement.h"
#include "storage/db_error.h"

namespace norvane::storage {
class Database;
}

namespace norvane::cli {

inline constexpr std::string_view kGreen = "\x1b[32m";
inline constexpr std::string_view kYellow = "\x1b[33m";
inline constexpr std::string_view kRed = "\x1b[31m";
inline constexpr std::string_view kCyan = "\x1b[36m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kReset = "\x1b[0m";

inline constexpr std::string_view kNoDatabase = "No database selected.";
inline constexpr std::string_view kNoDatabaseUse = "No database selected. Use 'USE <database>;'";

std::string green(std::string_view text);
std::string yellow(std::string_view text);
// "✅ " + text in green.
std::string success(std::string_view text);
storage::DbError refusal(std::string message);
// The open database, or the refusal `message`.
storage::DbResult<storage::Database*> require_database(const Shell& shell, std::string_view message);

// Records, search, statistics and logical backups.
storage::DbResult<std::string> run_insert(Shell& shell, const stmt::Insert& s);
storage::DbResult<std::string> run_select(Shell& shell, const SelectStatement& s);
storage::DbResult<std::string> run_update(Shell& shell, const stmt::Update& s);
storage::DbResult<std::string> run_delete(Shell& shell, const stmt::Delete& s);
storage::DbResult<std::string> run_search(Shell& shell, const stmt::Search& s);
std::string run_stats(const Shell& shell);
storage::DbResult<std::string> run_backup(Shell& shell, const stmt::Backup& s);
storage::DbResult<std::string> run_restore_backup(Shell& shell, const stmt::RestoreBackup& s);

// Database files.
storage::DbResult<std::string> run_create_database(Shell& shell, const stmt::CreateDatabase& s);
storage::DbResult<std::string> run_use(Shell& shell, const stmt::Use& s);
storage::DbResult<std::string> run_drop_database(Shell& shell, const stmt::DropDatabase& s);
storage::DbResult<std::string> run_show_databases(const Shell& shell);

// Tables, integrity, and the statements answered with fixed texts.
storage::DbResult<std::string> run_create_table(Shell& shell, const stmt::CreateTable& s);
storage::DbResult<std::string> run_show_tables(Shell& shell);
storage::DbResult<std::string> run_drop_table(Shell& shell, const stmt::DropTable& s);
storage::DbResult<std::string> run_verify(Shell& shell);
// Every other local statement: fixed texts and the refused transaction statements.
storage::DbResult<std::string> run_fixed_text(const Statement& statement);

// True when both paths name the same existing file (symbolic links followed).
bool same_file(const std::string& a, const std::string& b);

}  // namespace norvane::cli
