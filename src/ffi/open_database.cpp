#include "ffi/open_database.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace norvane::ffi {
namespace {

// How many looks at the name an open-or-create takes when the name changes under it. Each
// change is another create, a backup or a removal that finished: a few are plenty.
constexpr int kLooks = 4;

bool is_gone(const storage::DbError& error) {
  return error.kind() == storage::DbErrorKind::Io && error.io_cause() == storage::IoCause::System &&
         error.io_errno() == ENOENT;
}

bool is_taken(const storage::DbError& error) {
  return error.kind() == storage::DbErrorKind::Io && error.io_cause() == storage::IoCause::NameTaken;
}

}  // namespace

storage::DbResult<PathState> path_state(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return PathState::Exists;
  const int err = errno;
  if (err == ENOENT) return PathState::Missing;
  return std::unexpected(storage::DbError::io_errno(err, std::strerror(err)));
}

storage::DbResult<std::unique_ptr<storage::Database>> open_or_create(const std::string& path,
                                                                     std::optional<std::string_view> password) {
  for (int look = 1;; ++look) {
    auto state = path_state(path);
    if (!state) return std::unexpected(state.error());
    const bool last = look == kLooks;
    if (*state == PathState::Exists) {
      auto opened = storage::Database::open_with_password(path, password);
      // Removed since it was seen: created instead.
      if (!opened && is_gone(opened.error()) && !last) continue;
      return opened;
    }
    auto created = storage::Database::create_with_password(path, password);
    if (!created && is_taken(created.error())) {
      // Filled since it was seen, by another create or a backup: what is there is opened.
      if (!last) continue;
      return std::unexpected(
          storage::DbError::locked("Database file '" + path + "' kept being created or replaced while it was opened"));
    }
    return created;
  }
}

}  // namespace norvane::ffi
