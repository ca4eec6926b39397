// A database on disk is a set of files named after its page file: the page file, its log
// ("<path>.wal"), the double-write copy of its last flush ("<path>.dwb") and, while a
// create runs, the create's temporary file ("<path>.creating"). This module is the one
// place above the file layer that knows the set: it names the files, reads the start of a
// file and page 0's fields without opening a database, tells a database file from any
// other by its magic (one rule for the two magics a database file may begin with), tells
// whether a handle holds a page file, and removes the set durably.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "storage/database/database_header.h"
#include "storage/db_error.h"

namespace norvane::storage {

struct DatabaseFileSet {
  std::string page_file;
  std::string log;
  std::string copy;      // the double-write file
  std::string creating;  // the create's temporary name

  static DatabaseFileSet of(const std::string& page_file);
};

// Whether a file beginning with `magic` (its first four bytes, little-endian) is a
// database file: the magic this system writes, or the second one the file check accepts.
bool is_database_magic(uint32_t magic);

// Why the start of a file could not be read: its open or its read failed, with the
// system's error number.
struct FileStartFailure {
  enum class Step : uint8_t { Open, Read } step = Step::Open;
  int os_errno = 0;
};

// Up to `count` bytes from the start of the file at `path`; fewer when the file is
// shorter. The file is opened without waiting (a FIFO is never waited on).
std::expected<std::vector<uint8_t>, FileStartFailure> read_file_start(const std::string& path, size_t count);

// Whether `path` names a regular file (links followed) that begins with a database magic.
// Never blocks on a FIFO or device: anything but a regular file is no database file.
bool is_database_file(const std::string& path);

// Whether a handle, in this process or another, holds the page file at `path` open: its
// lock is tried without waiting and, when free, let go at once. False when the file cannot
// be opened.
bool is_held_by_a_handle(const std::string& path);

// Page 0 of the file at `path`, decoded without opening a database: an Io error when the
// file cannot be read, InvalidHeader when it is shorter than a page, else what decoding
// the header gives.
DbResult<DatabaseHeader> read_page_zero(const std::string& path);

// Removes a log or double-write file found at the companions' names of `files` (regular
// files, or links, which are removed and not followed) and makes the removal durable: they
// belong to an earlier database of that name, and the new one must never replay them.
// Anything else there is left for the create of that companion to meet.
DbResult<void> remove_stale_companions(const DatabaseFileSet& files);

// What `remove_database` did.
enum class DatabaseRemoval : uint8_t {
  Removed,  // the page file, its log and its copy are gone, durably
  Held,     // another handle holds the page file's lock: nothing was removed
};

// Removes the page file, its log and its copy (companions that are not there are no
// failure) while holding the page file's lock, taken without waiting, then syncs the
// folder so a power cut does not bring them back. An Io error names the first step that
// failed; files removed before it stay removed.
DbResult<DatabaseRemoval> remove_database(const DatabaseFileSet& files);

}  // namespace norvane::storage
