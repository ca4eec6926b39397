// The file backup of a disk database: a byte copy of the database file taken right after
// a flush (so the file holds every write and the log is empty), with owner-only
// permissions.
//
// The copy streams (the file is never held in memory), goes to a temporary file in the
// destination's directory with mode 0600 from its first byte, is synced and renamed into
// place: a failure or crash never destroys a previous backup under that name. The
// destination is checked before the flush and again right before the rename
// (copy_target.h): a file another database needs is refused, and an earlier backup there
// is replaced together with the log and double-write file left beside it.
#pragma once
#include <cstdint>
#include <string>

#include "storage/db_error.h"

namespace norvane::storage {

class Database;

// Returns the number of bytes copied. Failures: the flush's DbError unchanged;
// DbError::Io "backup: cannot create dirs: {}" or "backup: copy failed: {}".
DbResult<uint64_t> backup_to_file(Database& database, const std::string& source, const std::string& destination);

}  // namespace norvane::storage
