// Building a logical backup of a disk database, and replaying one into a database.
// A backup holds every user table (engine tables, whose names begin with "_sys_", are
// left out) with all its records in key order. Failures are plain texts, as for the rest
// of the logical backup.
#pragma once
#include <expected>
#include <string>

#include "storage/backup/backup_document.h"

namespace norvane::storage {

class Database;

// "Failed to scan table {}: {}".
std::expected<DatabaseBackup, std::string> create_backup(Database& database);

// Replays the backup's tables in document order. A record whose "_id" is a text is stored
// under that id, replacing a record stored there; any other record is inserted under a new
// id. Each record is written as a record write is (logged, then the tree), with what derives
// from it: the table's count, its id counter raised past a restored id, the record's unique
// values, index entries and postings. No constraint is checked. A backup naming
// an engine table is refused before anything is written. The first failure ends the
// restore; what was restored before it stays.
std::expected<void, std::string> restore_backup(Database& database, DatabaseBackup backup);

}  // namespace norvane::storage
