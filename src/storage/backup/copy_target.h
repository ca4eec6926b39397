// Where a copy of a database's data (a file backup, a RAM snapshot) may not be written:
// over the database file itself or its log (same device and inode, whatever the path
// says); over a database file another handle has open; and, for copies that never start
// with a database header, over any file that does (another database's file).
#pragma once
#include <optional>
#include <string>

namespace norvane::storage {

// Why `target` is the database at `database_path`, its log or its double-write file ("the
// destination is the database file itself" / "the destination is the database's log" /
// "the destination is the database's double-write file"), or nullopt.
std::optional<std::string> refuse_own_database_target(const std::string& target, const std::string& database_path);

// "the destination is a database file another handle has open" when `target` is a database
// file whose lock a handle holds: a copy renamed over it would leave that handle writing to
// a file no name leads to, and lose all it wrote. Never blocks on a FIFO or device.
std::optional<std::string> refuse_open_database_target(const std::string& target);

// "the destination is a database file" when `target` is one (`is_database_file`: a regular
// file that begins with either database magic); else nullopt. Never blocks on a FIFO or
// device.
std::optional<std::string> refuse_database_file_target(const std::string& target);

}  // namespace norvane::storage
