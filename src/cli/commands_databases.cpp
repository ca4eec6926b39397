// CREATE DATABASE, USE, DROP DATABASE and SHOW DATABASES: database files named
// "{name}.nvx" in the Shell's databases directory. Names never reach outside it.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "cli/commands.h"
#include "cli/table_view.h"
#include "storage/database/database.h"
#include "storage/database/file_set.h"
#include "util/binary_codec.h"
#include "util/clock.h"
#include "util/store_name.h"

namespace norvane::cli {

using storage::DbError;
using storage::DbResult;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtension = ".nvx";

// An empty name is refused before check_store_name, so the message shows ''. An empty
// databases_dir gives a path relative to the working directory, such as "sales.nvx".
DbResult<std::string> database_path(const Shell& shell, const std::string& name) {
  if (name.empty()) return std::unexpected(refusal("Invalid database name ''"));
  if (auto safe = util::check_store_name(name, "database"); !safe) return std::unexpected(refusal(safe.error()));
  return (fs::path(shell.databases_dir) / (name + std::string(kExtension))).string();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

DbError not_found(const std::string& name) { return refusal("Database '" + name + "' not found."); }

// "%Y-%m-%d %H:%M" of the header's creation time, or "N/A" when the file is short, its
// header does not decode or the time is no calendar date.
std::string created_text(const std::string& path) {
  // Outside these bounds the time gives "N/A". Example: a created_at of 0 gives "1970-01-01
  // 00:00".
  constexpr int64_t kFirstSecondOfYear0 = -62167219200;
  constexpr int64_t kLastSecondOfYear9999 = 253402300799;
  auto header = storage::read_page_zero(path);
  if (!header) return "N/A";
  const int64_t created = header->created_at;
  if (created < kFirstSecondOfYear0 || created > kLastSecondOfYear9999) return "N/A";
  return util::format_utc(created, "%Y-%m-%d %H:%M");
}

}  // namespace

DbResult<std::string> run_create_database(Shell& shell, const stmt::CreateDatabase& s) {
  auto path = database_path(shell, s.name);
  if (!path) return std::unexpected(path.error());
  // An empty databases_dir means the working directory, which is not created.
  if (!shell.databases_dir.empty()) {
    std::error_code ec;
    fs::create_directories(shell.databases_dir, ec);
    if (ec) return std::unexpected(DbError::io(ec));
  }
  // Creating over an existing file would wipe the database in it.
  const DbError already = refusal("Database '" + s.name + "' already exists.");
  // Handles the plain case. NameTaken from create below covers a file that appears between this
  // check and the creation.
  if (exists(*path)) return std::unexpected(already);
  auto created = storage::Database::create(*path);
  if (!created) {
    if (created.error().io_cause() == storage::IoCause::NameTaken) return std::unexpected(already);
    return std::unexpected(created.error());
  }
  // The created handle is reset and the Shell is left unchanged, so the new database becomes
  // current only after USE.
  created->reset();
  return success("Database '" + s.name + "' created successfully.");
}

DbResult<std::string> run_use(Shell& shell, const stmt::Use& s) {
  auto path = database_path(shell, s.name);
  if (!path) return std::unexpected(path.error());
  if (!exists(*path)) return std::unexpected(not_found(s.name));
  // A file may be open only once: the lent database and one this Shell holds are reused.
  if (shell.lent != nullptr && same_file(*path, shell.lent->path())) {
    shell.database.borrow(*shell.lent);
  } else if (shell.database.owns() && same_file(*path, shell.database.get()->path())) {
    // already open here
  } else {
    // Any other file is opened fresh, and the Shell takes ownership of the opened database.
    auto opened = storage::Database::open(*path);
    if (!opened) return std::unexpected(opened.error());
    shell.database.own(std::move(*opened));
  }
  // Set on all three paths, including when the database was already open.
  shell.current_database = s.name;
  return success("Now using database '" + s.name + "'.");
}

DbResult<std::string> run_drop_database(Shell& shell, const stmt::DropDatabase& s) {
  auto path = database_path(shell, s.name);
  if (!path) return std::unexpected(path.error());
  if (!exists(*path)) return std::unexpected(not_found(s.name));
  // This Shell cannot close the lent database, so dropping it is refused before anything changes.
  if (shell.lent != nullptr && same_file(*path, shell.lent->path())) {
    return std::unexpected(refusal("Database '" + s.name + "' is open on this handle and cannot be dropped."));
  }
  const bool open_here = shell.database.owns() && same_file(*path, shell.database.get()->path());
  // A database this Shell opened is closed first, so only other handles can hold its lock.
  if (open_here) {
    shell.database.clear();
    shell.current_database.reset();
  }
  auto removed = storage::remove_database(storage::DatabaseFileSet::of(*path));
  if (!removed) return std::unexpected(removed.error());
  // Held means another handle kept the lock; the drop is refused.
  if (*removed == storage::DatabaseRemoval::Held) {
    return std::unexpected(refusal("Database '" + s.name + "' is open on another handle and cannot be dropped."));
  }
  // After removal, the Shell forgets the database if it had it open, or if its current name is the
  // dropped name.
  if (open_here || (shell.current_database && *shell.current_database == s.name)) {
    shell.database.clear();
    shell.current_database.reset();
  }
  return success("Database '" + s.name + "' dropped.");
}

DbResult<std::string> run_show_databases(const Shell& shell) {
  // An empty databases_dir lists the working directory. A directory that cannot be stat'ed lists
  // as empty rather than as an error.
  const std::string dir = shell.databases_dir.empty() ? "." : shell.databases_dir;
  struct stat dir_stat {};
  if (::stat(dir.c_str(), &dir_stat) != 0) return std::string("No databases found.");
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(DbError::io(ec));
  std::vector<TableView::DatabaseEntry> entries;
  // increment reports failure through ec, so ec is checked at the top of each pass and once more
  // after the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(DbError::io(ec));
    const fs::path& path = it->path();
    if (path.extension() != kExtension) continue;
    struct stat st {};
    // A listed file that cannot be stat'ed fails the whole listing with an error built from errno.
    if (::stat(path.c_str(), &st) != 0) {
      return std::unexpected(DbError::io(std::error_code(errno, std::generic_category())));
    }
    const std::string stem = path.stem().string();
    // A stem that is not valid UTF-8 shows as "unknown"; the size is the .nvx file's size in
    // bytes.
    entries.push_back({util::is_valid_utf8(stem) ? stem : "unknown", static_cast<uint64_t>(st.st_size),
                       created_text(path.string())});
  }
  if (ec) return std::unexpected(DbError::io(ec));
  if (entries.empty()) return std::string("No databases found.");
  return TableView::for_databases(entries);
}

}  // namespace norvane::cli
