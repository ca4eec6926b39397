#include "storage/backup/copy_target.h"

#include <sys/stat.h>

#include "storage/database/file_set.h"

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
  const DatabaseFileSet files = DatabaseFileSet::of(database_path);
  if (same_file(target_stat, files.page_file)) return "the destination is the database file itself";
  if (same_file(target_stat, files.log)) return "the destination is the database's log";
  if (same_file(target_stat, files.copy)) {
    return "the destination is the database's double-write file";
  }
  return std::nullopt;
}

std::optional<std::string> refuse_open_database_target(const std::string& target) {
  if (is_database_file(target) && is_held_by_a_handle(target)) {
    return "the destination is a database file another handle has open";
  }
  return std::nullopt;
}

std::optional<std::string> refuse_database_file_target(const std::string& target) {
  if (is_database_file(target)) return "the destination is a database file";
  return std::nullopt;
}

}  // namespace norvane::storage
