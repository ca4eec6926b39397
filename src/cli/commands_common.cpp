// The answer conventions shared by the local handlers.
#include <sys/stat.h>

#include "cli/commands.h"
#include "util/platform.h"

namespace norvane::cli {

using storage::DbError;
using storage::DbResult;

std::string green(std::string_view text) {
  std::string out(kGreen);
  out += text;
  out += kReset;
  return out;
}

std::string yellow(std::string_view text) {
  std::string out(kYellow);
  out += text;
  out += kReset;
  return out;
}

std::string success(std::string_view text) { return green("✅ " + std::string(text)); }

DbError refusal(std::string message) { return DbError::corrupted(std::move(message)); }

// With no database opened or borrowed, the refusal carries the caller's message, so each handler
// picks its own wording.
DbResult<storage::Database*> require_database(const Shell& shell, std::string_view message) {
  if (storage::Database* db = shell.database.get()) return db;
  return std::unexpected(refusal(std::string(message)));
}

// stat follows symbolic links. If either path cannot be stat'ed, the answer is false rather than
// an error.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return util::same_file(sa, sb);
}

}  // namespace norvane::cli
