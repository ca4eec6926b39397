#include "util/line_appender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/atomic_file.h"

namespace norvane::util {
namespace {

std::string errno_text(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

std::expected<LineAppender::OpenLog*, std::string> LineAppender::open_log(const std::string& path) {
  if (auto it = open_.find(path); it != open_.end()) return &it->second;
  if (max_open_ > 0 && open_.size() >= max_open_) close_least_recently_used();

  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, mode_));
  if (!fd) return std::unexpected(errno_text("cannot open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text("cannot stat", path));
  const mode_t permissions = st.st_mode & 07777;
  if ((permissions & ~mode_) != 0 && ::fchmod(fd.get(), permissions & mode_) != 0) {
    return std::unexpected(errno_text("cannot narrow the permissions of", path));
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > 0) {
    // A line cut short by an earlier crash must not swallow the next one.
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
      if (auto ended = write_all(fd.get(), "\n"); !ended) return std::unexpected(ended.error());
      ++size;
    }
  }
  auto [it, inserted] = open_.emplace(path, OpenLog{std::move(fd), size, 0});
  (void)inserted;
  return &it->second;
}

void LineAppender::close_least_recently_used() {
  auto oldest = open_.begin();
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->second.last_use < oldest->second.last_use) oldest = it;
  }
  if (oldest != open_.end()) open_.erase(oldest);
}

std::expected<void, std::string> LineAppender::append(const std::string& path, std::string_view line) {
  auto log = open_log(path);
  if (!log) return std::unexpected(log.error());
  OpenLog& entry = **log;
  entry.last_use = ++clock_;
  if (auto written = write_all(entry.fd.get(), line); !written) {
    // Cut a partial line back off; if even that fails, forget the descriptor so the next
    // append re-checks the file's end.
    if (::ftruncate(entry.fd.get(), static_cast<off_t>(entry.size)) != 0) open_.erase(path);
    return std::unexpected(written.error());
  }
  entry.size += line.size();
  return {};
}

void LineAppender::close(const std::string& path) { open_.erase(path); }

std::expected<void, std::string> LineAppender::remove(const std::string& path) {
  close(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_text("cannot remove", path));
  return {};
}

}  // namespace norvane::util
