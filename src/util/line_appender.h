// Appends whole lines to append-only log files (time-series points, stream messages).
// Files stay open between appends, at most `max_open` at once (the least recently used
// is closed first), so a store with many logs cannot run out of descriptors.
// An append either lands whole or leaves the file as it was: a failed write is cut back
// off, and a file whose last line was left unfinished (a crash mid-write) gets its line
// ended before anything new goes after it. Data reaches the operating system at each
// append; `sync` forces every file appended to since it was last forced, also one the
// appender has closed since, and a file it could not force stays owed to the next `sync`.
// Files are created with `mode` (owner-only unless asked otherwise), and an existing file
// with permission bits beyond `mode` (one written by an older version) is narrowed to it
// before the first append reaches it. The names it makes and removes are reported to the
// store's folder (when given), which owes them to its next folder sync. Every step is told
// to the file listener (util/file_events.h) and may be refused by it.
// Not thread-safe: the owning store calls it under its own lock.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/unique_fd.h"

namespace norvane::util {

class StoreFolder;

class LineAppender {
 public:
  explicit LineAppender(size_t max_open = 64, mode_t mode = 0600, StoreFolder* folder = nullptr)
      : max_open_(max_open), mode_(mode), folder_(folder) {}

  // Appends `line` (the caller ends it with "\n") to the file at `path`, creating it when
  // missing. On failure the file keeps its earlier content and the error text says why.
  std::expected<void, std::string> append(const std::string& path, std::string_view line);

  // Closes the file if it is open (before it is removed or replaced).
  void close(const std::string& path);

  // Closes `path` and removes the file: true when there was one, false when there was
  // none. Nothing of it is owed any more.
  std::expected<bool, std::string> remove(const std::string& path);

  // Forces every file appended to since it was last forced. A file that cannot be forced
  // stays owed; the error names the first one.
  std::expected<void, std::string> sync();

 private:
  struct OpenLog {
    UniqueFd fd;
    uint64_t size = 0;      // bytes known to be in the file
    uint64_t last_use = 0;
    bool owed = false;      // appended to since it was last forced
  };
  std::expected<OpenLog*, std::string> open_log(const std::string& path);
  void close_least_recently_used();

  size_t max_open_;
  mode_t mode_;
  StoreFolder* folder_;
  uint64_t clock_ = 0;
  std::unordered_map<std::string, OpenLog> open_;
  std::set<std::string> owed_closed_;  // files closed while owed (never open at once)
};

}  // namespace norvane::util
