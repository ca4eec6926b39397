// The file backup of a disk database: a byte copy of the database file taken right after
// a flush (so the file holds every write and the log is empty), with owner-only
// permissions.
//
// The copy streams (the file is never held in memory), goes to a temporary file in the
// destination's directory with mode 0600 from its first byte, is synced and renamed into
// place: a failure or crash never destroys a previous backup under that name. A
// destination that is the database file itself or its log (same device and inode) is
// refused before anything is written, and so is one that exists and is no regular file
// (a device, FIFO, socket or directory, or a symbolic link to one): the rename would
// replace it.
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
