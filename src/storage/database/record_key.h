// Record keys: every record lives in the tree under "<table>:<id>". Tables whose name
// begins with "_sys_" belong to the engine (the catalogue table "_sys_metadata", the
// full-text postings) and may use colons in their names and ids; no other table may.
// Also the limits a row must meet before anything about it is written.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "storage/db_error.h"

namespace norvane::storage {

inline constexpr std::string_view kEngineTablePrefix = "_sys_";
inline constexpr std::string_view kMetadataTable = "_sys_metadata";
// A stored value holds at most this many bytes.
inline constexpr uint64_t kMaxValueBytes = 16'777'216;
// A record key the tree can hold: at least one byte, at most this many.
inline constexpr size_t kMaxRecordKeyBytes = 1024;

// True for names that begin with "_sys_".
bool is_engine_table(std::string_view table);

// "<table>:<id>".
std::string record_key(std::string_view table, std::string_view id);
// "<table>:", the prefix every key of the table starts with.
std::string table_key_prefix(std::string_view table);

// Refuses a table name or id that cannot form a record key: colons outside engine
// tables, and keys the tree cannot hold.
DbResult<void> check_record_key(std::string_view table, std::string_view id);
// Refuses a value above the 16 MiB limit.
DbResult<void> check_value_size(uint64_t length);

}  // namespace norvane::storage
