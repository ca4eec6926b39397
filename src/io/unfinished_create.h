// A new database file is built under a temporary name in its folder ("<path>.creating")
// and moved to its own name only once whole, so a create that does not finish never
// leaves a file at the database's name that an open would refuse. The temporary file is
// locked by its creator (as every page file is) from the moment it exists; one that
// nobody holds was left by a create that died, and the next create or open of the name
// removes it. One that is held belongs to a create still running, maybe in another
// process, and is left alone.
#pragma once
#include <string>

#include "io/io_error.h"

namespace norvane::io {

inline std::string creating_path_of(const std::string& database_path) { return database_path + ".creating"; }

enum class UnfinishedCreate {
  None,     // nothing (any more) under the temporary name
  Running,  // a create holds it: left alone
  Foreign,  // something no create of a database file leaves: left alone
};

// Removes what a create of `database_path` that died left under the temporary name.
// An error when the temporary name cannot be inspected or removed.
IoResult<UnfinishedCreate> clear_unfinished_create(const std::string& database_path);

}  // namespace norvane::io
