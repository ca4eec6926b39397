/*
 * Runs any statement other than the SELECT shortcut on the handle's open database, passing the
 * directory and name found in its path.
 */
#include "ffi/statement_path.h"

#include <filesystem>

#include "cli/shell.h"

namespace norvane::ffi {

std::string databases_directory_of(const std::string& path) {
  const std::filesystem::path p(path);
  // "/" would be its own parent, so it maps to "."; a bare name such as "db" yields "".
  if (path.empty() || p == p.root_path()) return ".";
  return p.parent_path().string();
}

storage::DbResult<std::string> run_statement_path(DbHandle& handle, std::string_view statement) {
  const std::string name = std::filesystem::path(handle.path).stem().string();
  return cli::run_statement_on(*handle.database, databases_directory_of(handle.path), name, statement,
                               &handle.statement_scratch);
}

}  // namespace norvane::ffi
