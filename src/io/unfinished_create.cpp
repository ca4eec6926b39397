#include "io/unfinished_create.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "io/file_events.h"
#include "io/mmap_file.h"
#include "util/named_file.h"
#include "util/platform.h"
#include "util/unique_fd.h"

namespace norvane::io {
namespace {

IoError failure(int err, const std::string& what) {
  return IoError::from_errno(err, what + ": " + std::generic_category().message(err));
}

std::string temporary_named(const std::string& temporary) {
  return util::named_file("the create's temporary file", temporary);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

IoResult<UnfinishedCreate> remove(const std::string& temporary) {
  if (auto ec = remove_name(temporary); ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(failure(ec.value(), "cannot remove " + temporary_named(temporary)));
  }
  return UnfinishedCreate::None;
}

}  // namespace

IoResult<UnfinishedCreate> clear_unfinished_create(const std::string& database_path) {
  const std::string temporary = creating_path_of(database_path);
  // Not followed if it is a link, and never waited on if it is a FIFO: neither is ours.
  util::UniqueFd fd(::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return UnfinishedCreate::None;
    if (errno == ELOOP) return UnfinishedCreate::Foreign;
    return std::unexpected(failure(errno, "cannot inspect " + temporary_named(temporary)));
  }
  struct stat left {};
  if (::fstat(fd.get(), &left) != 0) return std::unexpected(failure(errno, "cannot inspect " + temporary_named(temporary)));
  if (!S_ISREG(left.st_mode)) return UnfinishedCreate::Foreign;
  // Left between the two steps of a move on a file system that cannot move a file to a
  // free name in one: the database file under its own name as well. Only the second name
  // goes (the database may be open, so its lock is not asked for).
  struct stat named {};
  if (::stat(database_path.c_str(), &named) == 0 && same_file(named, left)) return remove(temporary);
  // A create leaves its file empty, or at the new file's length.
  if (left.st_size != 0 && static_cast<uint64_t>(left.st_size) != kNewFileBytes) return UnfinishedCreate::Foreign;
  auto locked = util::try_lock_file(fd.get(), LOCK_EX);
  if (!locked) return std::unexpected(failure(locked.error().value(), "cannot lock " + temporary_named(temporary)));
  if (!*locked) return UnfinishedCreate::Running;
  // Under the lock nobody else removes the name. If it no longer names this file, another
  // create made a new one there meanwhile: that one is running.
  if (!util::names_open_file(temporary, fd.get())) return UnfinishedCreate::Running;
  return remove(temporary);
}

}  // namespace norvane::io
