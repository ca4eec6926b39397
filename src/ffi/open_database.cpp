#include "ffi/open_database.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace norvane::ffi {

storage::DbResult<PathState> path_state(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return PathState::Exists;
  const int err = errno;
  if (err == ENOENT) return PathState::Missing;
  return std::unexpected(storage::DbError::io_errno(err, std::strerror(err)));
}

storage::DbResult<std::unique_ptr<storage::Database>> open_or_create(const std::string& path,
                                                                     std::optional<std::string_view> password) {
  auto state = path_state(path);
  if (!state) return std::unexpected(state.error());
  if (*state == PathState::Exists) return storage::Database::open_with_password(path, password);
  return storage::Database::create_with_password(path, password);
}

}  // namespace norvane::ffi
