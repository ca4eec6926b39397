#include "storage/database/file_set.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <system_error>

#include "io/double_write_file.h"
#include "io/file_events.h"
#include "io/page_size.h"
#include "io/unfinished_create.h"
#include "storage/wal/wal.h"
#include "util/named_file.h"
#include "util/platform.h"
#include "util/unique_fd.h"

namespace norvane::storage {
namespace {

DbError errno_error(int err) { return DbError::io(std::error_code(err, std::generic_category())); }

// The file at `path` opened for reading, without waiting on a FIFO or device.
util::UniqueFd open_for_reading(const std::string& path) {
  return util::UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

// The page file's lock in `mode` (every handle holds it exclusive), taken without waiting:
// an invalid descriptor when someone else holds it in a way that excludes it. Held until
// the result goes.
DbResult<util::UniqueFd> take_lock(const std::string& path, int mode) {
  util::UniqueFd fd = open_for_reading(path);
  if (!fd) return std::unexpected(errno_error(errno));
  auto taken = util::try_lock_file(fd.get(), mode);
  if (!taken) return std::unexpected(DbError::io(taken.error()));
  if (!*taken) return util::UniqueFd();
  return fd;
}

}  // namespace

DatabaseFileSet DatabaseFileSet::of(const std::string& page_file) {
  return {page_file, wal_path_of(page_file), io::double_write_path_of(page_file), io::creating_path_of(page_file)};
}

std::optional<CompanionName> companion_name_of(const std::string& path) {
  using Role = CompanionName::Role;
  // The suffixes, from the names of the set of a page file with an empty name.
  const DatabaseFileSet suffixes = DatabaseFileSet::of("");
  const std::pair<Role, const std::string*> companions[] = {
      {Role::Log, &suffixes.log}, {Role::Copy, &suffixes.copy}, {Role::Creating, &suffixes.creating}};
  for (const auto& [role, suffix] : companions) {
    if (path.size() > suffix->size() && path.ends_with(*suffix)) {
      return CompanionName{role, path.substr(0, path.size() - suffix->size())};
    }
  }
  return std::nullopt;
}

const char* companion_role_text(CompanionName::Role role) {
  switch (role) {
    case CompanionName::Role::Log: return "the log";
    case CompanionName::Role::Copy: return "the double-write file";
    case CompanionName::Role::Creating: return "the create's temporary file";
  }
  return "a companion";
}

bool is_database_magic(uint32_t magic) { return magic == kDatabaseMagic || magic == kAlternateDatabaseMagic; }

std::expected<std::vector<uint8_t>, FileStartFailure> read_file_start(const std::string& path, size_t count) {
  util::UniqueFd fd = open_for_reading(path);
  if (!fd) return std::unexpected(FileStartFailure{FileStartFailure::Step::Open, errno});
  std::vector<uint8_t> bytes(count);
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, count - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileStartFailure{FileStartFailure::Step::Read, errno});
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

bool is_database_file(const std::string& path) {
  // Look before opening: even a non-blocking open of a device can have effects.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
  util::UniqueFd fd = open_for_reading(path);
  if (!fd) return false;
  // The name may have been pointed elsewhere between the look and the open.
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
  uint8_t start[4] = {};
  if (::pread(fd.get(), start, sizeof start, 0) != static_cast<ssize_t>(sizeof start)) return false;
  const auto magic = file_magic(start);
  return magic && is_database_magic(*magic);
}

DbResult<util::UniqueFd> look_at_page_file(const std::string& path) { return take_lock(path, LOCK_SH); }

DbResult<DatabaseHeader> read_page_zero(const std::string& path) {
  auto start = read_file_start(path, io::kPageSize);
  if (!start) return std::unexpected(errno_error(start.error().os_errno));
  if (start->size() < io::kPageSize) return std::unexpected(DbError::invalid_header());
  return DatabaseHeader::decode(*start);
}

DbResult<bool> remove_companions(const DatabaseFileSet& files) {
  bool removed = false;
  const std::pair<const char*, const std::string*> companions[] = {
      {companion_role_text(CompanionName::Role::Log), &files.log},
      {companion_role_text(CompanionName::Role::Copy), &files.copy}};
  for (const auto& [role, companion] : companions) {
    struct stat st {};
    if (::lstat(companion->c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
    if (auto ec = io::remove_name(*companion); ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(DbError::io_errno(ec.value(), "Cannot remove " + util::named_file(role, *companion) +
                                                               " left by an earlier database: " + ec.message()));
    }
    removed = true;
  }
  return removed;
}

DbResult<void> remove_stale_companions(const DatabaseFileSet& files) {
  auto removed = remove_companions(files);
  if (!removed) return std::unexpected(removed.error());
  if (*removed) {
    if (auto d = io::sync_folder_of(files.page_file)) return std::unexpected(DbError::io(d));
  }
  return {};
}

DbResult<DatabaseRemoval> remove_database(const DatabaseFileSet& files) {
  auto lock = take_lock(files.page_file, LOCK_EX);
  if (!lock) return std::unexpected(lock.error());
  if (!lock->valid()) return DatabaseRemoval::Held;
  if (auto ec = io::remove_name(files.page_file)) return std::unexpected(DbError::io(ec));
  // The log goes too: left behind it keeps the dropped records readable, and it would be
  // replayed into a database later created under the same name. The copy holds images of
  // the dropped pages.
  for (const std::string* companion : {&files.log, &files.copy}) {
    if (auto ec = io::remove_name(*companion); ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(DbError::io(ec));
    }
  }
  if (auto d = io::sync_folder_of(files.page_file)) return std::unexpected(DbError::io(d));
  return DatabaseRemoval::Removed;
}

}  // namespace norvane::storage
