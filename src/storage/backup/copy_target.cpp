#include "storage/backup/copy_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "io/double_write_file.h"
#include "storage/database/database_header.h"
#include "storage/wal/wal.h"
#include "util/unique_fd.h"

namespace norvane::storage {
namespace {

bool same_file(const struct stat& a, const std::string& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::optional<std::string> refuse_own_database_target(const std::string& target, const std::string& database_path) {
  struct stat target_stat {};
  if (::stat(target.c_str(), &target_stat) != 0) return std::nullopt;  // nothing there yet
  if (same_file(target_stat, database_path)) return "the destination is the database file itself";
  if (same_file(target_stat, wal_path_of(database_path))) return "the destination is the database's log";
  if (same_file(target_stat, io::double_write_path_of(database_path))) {
    return "the destination is the database's double-write file";
  }
  return std::nullopt;
}

std::optional<std::string> refuse_database_file_target(const std::string& target) {
  // Look before opening: even a non-blocking open of a device can have effects.
  struct stat named {};
  if (::stat(target.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return std::nullopt;
  util::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  uint8_t magic[4] = {};
  if (::pread(fd.get(), magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic)) return std::nullopt;
  if (file_magic(magic) == kDatabaseMagic) return "the destination is a database file";
  return std::nullopt;
}

}  // namespace norvane::storage
