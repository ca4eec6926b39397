/*
 * Appends lines to log files through a cache of open descriptors keyed by path. open_log opens or
 * creates the file, narrows its permissions and ends an unfinished last line; append then writes
 * through that descriptor and records the size, so a failed write can be truncated back to it.
 * Each entry's owed flag is set by append and cleared by sync. Closing, eviction and a failed
 * truncation move an owed path into owed_closed_, which sync reopens read-only to force, and
 * remove drops the path from both.
 */
#include "util/line_appender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/atomic_file.h"
#include "util/file_events.h"
#include "util/store_folder.h"

namespace norvane::util {
namespace {

// The default argument reads errno at the call, before building the text can change it.
std::string errno_text(const char* what, const std::string& path, int err = errno) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

}  // namespace

std::expected<LineAppender::OpenLog*, std::string> LineAppender::open_log(const std::string& path) {
  // A cached descriptor is returned without looking at the file again; pointers into an
  // unordered_map survive rehashing and are lost only when that entry is erased.
  if (auto it = open_.find(path); it != open_.end()) return &it->second;
  // Evicting before the open keeps the count within max_open_; a max_open_ of 0 means no bound.
  if (max_open_ > 0 && open_.size() >= max_open_) close_least_recently_used();

  // The first try has no O_CREAT, so opening an existing file is never reported as a creation.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    // A nonzero value from refusal stops the create and becomes the error.
    if (int err = refusal(FileCall::Create, path)) return std::unexpected(errno_text("cannot open", path, err));
    // O_EXCL lets only the opener that actually made the file report it; EEXIST means another
    // opener made it between the two calls.
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, mode_));
    if (fd) {
      if (FileEvents* events = file_events()) events->created(path);
      if (folder_ != nullptr) folder_->names_changed();
    } else if (errno == EEXIST) {
      fd.reset(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));  // made meanwhile
    }
  }
  if (!fd) return std::unexpected(errno_text("cannot open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text("cannot stat", path));
  // Example: a 0644 file with mode_ 0600 leaves 0044 outside mode_, so it is changed to 0644 &
  // 0600 = 0600.
  const mode_t permissions = st.st_mode & 07777;
  if ((permissions & ~mode_) != 0 && ::fchmod(fd.get(), permissions & mode_) != 0) {
    return std::unexpected(errno_text("cannot narrow the permissions of", path));
  }
  // A file closed while owed is forced through this descriptor from now on.
  const bool owed = owed_closed_.erase(path) > 0;
  // The size taken here is the point a failed append is truncated back to.
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > 0) {
    // A line cut short by an earlier crash must not swallow the next one.
    char last = '\n';
    // pread leaves the offset alone, and O_APPEND sends the newline to the end anyway; a failed
    // read counts as an ended line.
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
      if (int err = refusal(FileCall::Write, path)) return std::unexpected(errno_text("write failed:", path, err));
      if (auto ended = write_all(fd.get(), "\n"); !ended) return std::unexpected(ended.error());
      report_write(path, size, "\n");
      ++size;
    }
  }
  if (folder_ != nullptr) folder_->file_written();
  // last_use stays 0 here because append stamps it right after.
  auto [it, inserted] = open_.emplace(path, OpenLog{std::move(fd), size, 0, owed});
  (void)inserted;
  return &it->second;
}

// A linear scan; on equal stamps the first in iteration order goes. On an empty map begin equals
// end, which the check below catches.
void LineAppender::close_least_recently_used() {
  auto oldest = open_.begin();
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->second.last_use < oldest->second.last_use) oldest = it;
  }
  if (oldest == open_.end()) return;
  // The path stays owed, so the next sync still forces it through a new descriptor.
  if (oldest->second.owed) owed_closed_.insert(oldest->first);
  open_.erase(oldest);
}

std::expected<void, std::string> LineAppender::append(const std::string& path, std::string_view line) {
  auto log = open_log(path);
  if (!log) return std::unexpected(log.error());
  OpenLog& entry = **log;
  // Each use gets a distinct, rising stamp for eviction.
  entry.last_use = ++clock_;
  // Refusal is checked before writing, so a refused append leaves the file untouched.
  if (int err = refusal(FileCall::Write, path)) return std::unexpected(std::string("write failed: ") + std::strerror(err));
  if (auto written = write_all(entry.fd.get(), line); !written) {
    // Cut a partial line back off; if even that fails, forget the descriptor so the next
    // append re-checks the file's end.
    if (::ftruncate(entry.fd.get(), static_cast<off_t>(entry.size)) != 0) {
      // Erasing the entry would lose its owed flag, so it moves to owed_closed_ first.
      if (entry.owed) owed_closed_.insert(path);
      open_.erase(path);
    }
    return std::unexpected(written.error());
  }
  // The offset reported is where the line began, before size grows past it.
  report_write(path, entry.size, line);
  entry.size += line.size();
  // Owed is set only after the whole line is written.
  entry.owed = true;
  return {};
}

void LineAppender::close(const std::string& path) {
  const auto it = open_.find(path);
  if (it == open_.end()) return;
  if (it->second.owed) owed_closed_.insert(path);
  open_.erase(it);
}

// Both maps are cleared first, so no later sync reopens a removed file; a missing file gives
// false, not an error.
std::expected<bool, std::string> LineAppender::remove(const std::string& path) {
  open_.erase(path);
  owed_closed_.erase(path);
  if (auto ec = remove_name(path)) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return std::unexpected("cannot remove " + path + ": " + ec.message());
  }
  if (folder_ != nullptr) folder_->names_changed();
  return true;
}

std::expected<void, std::string> LineAppender::sync() {
  std::expected<void, std::string> outcome;
  // Only the first failure is kept; later ones still leave their files owed.
  auto failed = [&](std::string message) {
    if (outcome) outcome = std::unexpected(std::move(message));
  };
  for (auto& [path, log] : open_) {
    if (!log.owed) continue;
    if (auto ec = sync_file(log.fd.get(), path)) {
      failed("cannot sync " + path + ": " + ec.message());
      continue;
    }
    // Cleared only on success, so a file that failed to sync is tried again next time.
    log.owed = false;
  }
  for (auto it = owed_closed_.begin(); it != owed_closed_.end();) {
    // Forcing a file forces what any descriptor wrote to it, so a new one will do.
    UniqueFd fd(::open(it->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
      it = owed_closed_.erase(it);  // removed by someone else: nothing of it is left to force
      continue;
    }
    // Any other open error keeps the path owed.
    if (!fd) {
      failed(errno_text("cannot open", *it) + " to sync it");
      ++it;
      continue;
    }
    if (auto ec = sync_file(fd.get(), *it)) {
      failed("cannot sync " + *it + ": " + ec.message());
      ++it;
      continue;
    }
    it = owed_closed_.erase(it);
  }
  return outcome;
}

}  // namespace norvane::util
