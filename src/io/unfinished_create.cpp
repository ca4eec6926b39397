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

using util::same_file;

// A create leaves its file empty, or at the new file's length.
bool has_a_creates_length(const struct stat& left) {
  return left.st_size == 0 || static_cast<uint64_t>(left.st_size) == kNewFileBytes;
}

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
  if (!has_a_creates_length(left)) return UnfinishedCreate::Foreign;
  auto locked = util::try_lock_file(fd.get(), LOCK_EX);
  if (!locked) return std::unexpected(failure(locked.error().value(), "cannot lock " + temporary_named(temporary)));
  if (!*locked) return UnfinishedCreate::Running;
  // Under the lock nobody else removes the name. If it no longer names this file, another
  // create made a new one there meanwhile: that one is running.
  if (!util::names_open_file(temporary, fd.get())) return UnfinishedCreate::Running;
  return remove(temporary);
}

bool creating_name_holds_foreign_file(const std::string& database_path) {
  struct stat left {};
  if (::lstat(creating_path_of(database_path).c_str(), &left) != 0) return false;
  if (!S_ISREG(left.st_mode)) return true;
  struct stat named {};
  if (::stat(database_path.c_str(), &named) == 0 && same_file(named, left)) return false;
  return !has_a_creates_length(left);
}

CreatingNameHold::~CreatingNameHold() {
  // The name goes while the lock still keeps clearers off it; a removal that fails leaves
  // an empty file nobody holds, which the next create or open clears away.
  if (fd_) (void)remove_name(path_);
}

IoResult<CreatingNameClaim> hold_creating_name(const std::string& database_path) {
  const std::string temporary = creating_path_of(database_path);
  // Two tries: the second follows the clearing away of a file a dead create left.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto ok = allow(FileCall::Create, temporary); !ok) return std::unexpected(ok.error());
    util::UniqueFd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      if (FileEvents* events = file_events()) events->created(temporary);
      // Until the lock is held, someone clearing away unfinished creates may take the new
      // file for one and remove it: then it is theirs, and the name counts as held.
      auto locked = util::try_lock_file(fd.get(), LOCK_EX);
      if (!locked) return std::unexpected(failure(locked.error().value(), "cannot lock " + temporary_named(temporary)));
      if (!*locked || !util::names_open_file(temporary, fd.get())) {
        return CreatingNameClaim{.in_the_way = UnfinishedCreate::Running, .hold = std::nullopt};
      }
      CreatingNameClaim claim;
      claim.hold.emplace(temporary, std::move(fd));
      return claim;
    }
    if (errno != EEXIST) return std::unexpected(failure(errno, "cannot create " + temporary_named(temporary)));
    auto cleared = clear_unfinished_create(database_path);
    if (!cleared) return std::unexpected(cleared.error());
    if (*cleared != UnfinishedCreate::None) return CreatingNameClaim{.in_the_way = *cleared, .hold = std::nullopt};
  }
  // Cleared, and made again by someone else before us.
  return CreatingNameClaim{.in_the_way = UnfinishedCreate::Running, .hold = std::nullopt};
}

}  // namespace norvane::io
