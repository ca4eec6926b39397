#include "ffi/statement_path.h"

#include <filesystem>

namespace norvane::ffi {

std::string databases_directory_of(const std::string& path) {
  const std::filesystem::path p(path);
  if (path.empty() || p == p.root_path()) return ".";
  return p.parent_path().string();
}

storage::DbResult<std::string> run_statement_path(DbHandle&, std::string_view) {
  return std::unexpected(storage::DbError::not_supported("statement language not available"));
}

}  // namespace norvane::ffi
