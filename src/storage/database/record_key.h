// Record keys: every record lives in the tree under "<table>:<id>". Tables whose name
// begins with "_sys_" belong to the engine (the catalogue table "_sys_metadata", the
// full-text postings) and may use colons in their names and ids; no other table may.
// Also the checks a row must pass before anything about it is written (the size limits
// are the tree's).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/btree/entry_limits.h"
#include "storage/db_error.h"

namespace norvane::storage {

inline constexpr std::string_view kEngineTablePrefix = "_sys_";
inline constexpr std::string_view kMetadataTable = "_sys_metadata";
using btree::check_value_size;
using btree::kMaxKeyBytes;
using btree::kMaxValueBytes;

// True for names that begin with "_sys_".
bool is_engine_table(std::string_view table);

// The changes a caller may not make to an engine table: its rows are the catalogue,
// constraints and postings, which only the engine's own row writes (`Database::put`)
// keep consistent.
enum class EngineTableChange { Write, Create, Drop };
// For an engine table, Validation "Table '{}' belongs to the engine and cannot be
// written to." (or "... cannot be created." / "... cannot be dropped."); else success.
DbResult<void> refuse_engine_table(std::string_view table, EngineTableChange change);

// "<table>:<id>".
std::string record_key(std::string_view table, std::string_view id);
// "<table>:", the prefix every key of the table starts with.
std::string table_key_prefix(std::string_view table);

// Refuses a table name or id that cannot form a record key: colons outside engine
// tables, and keys the tree cannot hold.
DbResult<void> check_record_key(std::string_view table, std::string_view id);

// Refuses a name for a new table that no record could be stored under, with the error an
// insert into it gives: empty ("Table name must not be empty"), or, outside the engine's
// tables, holding ':' or too long for the key of its first generated id ("<name>_1").
DbResult<void> check_table_name(std::string_view table);

}  // namespace norvane::storage
