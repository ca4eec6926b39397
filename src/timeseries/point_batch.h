// PointBatch: point lines held back so that appending a point costs no system call. Lines
// wait per series and are written together, one append per points file, when the batch
// holds `kMaxPoints` points or `kMaxBytes` bytes and whenever the store asks (queries,
// drops, sync, close). A failed write keeps the lines of that file waiting for the next
// try. Buffers are kept between writes, so a steady stream of points allocates nothing.
// Not thread-safe: the store calls it under its own lock.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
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

  // The buffer the next line of `series` goes into; call `added` with the line's size
  // once it is appended ("\n" included).
  std::string& lines_for(std::string_view series);
  void added(size_t line_bytes);
  bool full() const { return points_ >= kMaxPoints || bytes_ >= kMaxBytes; }
  bool empty() const { return points_ == 0; }

  // Writes every waiting line, one append per series to the file `path_of(series)`.
  // Lines of a file that could not be written stay waiting; the first error text is
  // returned.
  std::expected<void, std::string> write(util::LineAppender& appender,
                                         const std::function<std::string(std::string_view)>& path_of);
  // Drops the waiting lines of `series` (it is gone).
  void discard(std::string_view series);

 private:
  struct Pending {
    std::string series;
    std::string lines;
    size_t points = 0;
  };

  std::vector<Pending> files_;
  std::unordered_map<std::string, size_t> index_;  // series -> position in files_
  size_t last_ = 0;                                // position used last: points come in runs
  size_t points_ = 0;
  size_t bytes_ = 0;
};

}  // namespace norvane::timeseries
