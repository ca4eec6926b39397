// PointBatch: point lines held back so that appending a point costs no system call. Lines
// wait per points file and are written together, one write per file, when the batch holds
// `kMaxPoints` points or `kMaxBytes` bytes and whenever the store asks (queries, drops,
// sync, close). A failed write keeps the lines of that file waiting for the next try.
// Not thread-safe: the store calls it under its own lock.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/line_appender.h"

namespace norvane::timeseries {

class PointBatch {
 public:
  static constexpr size_t kMaxPoints = 4096;
  static constexpr size_t kMaxBytes = size_t{1} << 20;

  // Holds one point's line (ended with "\n") for the file at `path`.
  void add(const std::string& path, std::string_view line);
  bool full() const { return points_ >= kMaxPoints || bytes_ >= kMaxBytes; }
  bool empty() const { return points_ == 0; }

  // Writes every waiting line, one append per file, through `appender`. Lines of a file
  // that could not be written stay waiting; the first error text is returned.
  std::expected<void, std::string> write(util::LineAppender& appender);
  // Drops the waiting lines of `path` (its series is gone).
  void discard(const std::string& path);

 private:
  struct Pending {
    std::string path;
    std::string lines;
    size_t points = 0;
  };
  Pending& pending_for(const std::string& path);

  std::vector<Pending> files_;                  // in the order their first line came
  std::unordered_map<std::string, size_t> index_;  // path -> position in files_
  size_t last_ = 0;                             // position used last: points come in runs
  size_t points_ = 0;
  size_t bytes_ = 0;
};

}  // namespace norvane::timeseries
