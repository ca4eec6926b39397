// The statement path of norvane_query: every statement that is not the SELECT shortcut
// runs in the statement language, on the handle's own database (lent for the call, never
// opened a second time), with the databases directory and current database name taken
// from the handle's path.
#pragma once
#include <string>
#include <string_view>

#include "ffi/db_handle.h"

namespace norvane::ffi {

// The statement's message text, or its DbError.
storage::DbResult<std::string> run_statement_path(DbHandle& handle, std::string_view statement);

// The databases directory of a handle path: the path without its last component; "."
// when the path has no directory part at all; "" for a bare file name.
std::string databases_directory_of(const std::string& path);

}  // namespace norvane::ffi
