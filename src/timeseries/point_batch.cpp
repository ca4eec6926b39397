/*
 * Keeps one pending buffer per series in files_, found through index_ or, during a run of one
 * series, through last_ without hashing. lines_for and added raise the counts that full() and
 * empty() read. write takes a file's counts off only after its append succeeds. discard removes a
 * series by moving the last entry into its slot.
 */
#include "timeseries/point_batch.h"

namespace norvane::timeseries {

std::string& PointBatch::lines_for(std::string_view series) {
  // The cached position is tried before any hash lookup. The bound check also covers an empty
  // files_ after discard resets last_ to 0.
  if (last_ >= files_.size() || files_[last_].series != series) {
    auto [it, added] = index_.try_emplace(std::string(series), files_.size());
    if (added) files_.push_back(Pending{std::string(series), {}, 0});
    last_ = it->second;
  }
  ++files_[last_].points;
  return files_[last_].lines;
}

void PointBatch::added(size_t line_bytes) {
  ++points_;
  bytes_ += line_bytes;
}

std::expected<void, std::string> PointBatch::write(util::LineAppender& appender,
                                                   const std::function<std::string(std::string_view)>& path_of) {
  std::expected<void, std::string> outcome;
  for (Pending& pending : files_) {
    if (pending.lines.empty()) continue;
    if (auto written = appender.append(path_of(pending.series), pending.lines); !written) {
      // Only the first error text is kept, but later files are still tried, so one bad path does
      // not hold back the others.
      if (outcome) outcome = std::unexpected(written.error());
      continue;
    }
    points_ -= pending.points;
    bytes_ -= pending.lines.size();
    pending.points = 0;
    pending.lines.clear();  // keeps its capacity for the next batch
  }
  return outcome;
}

void PointBatch::discard(std::string_view series) {
  const auto it = index_.find(std::string(series));
  if (it == index_.end()) return;
  const size_t position = it->second;
  points_ -= files_[position].points;
  bytes_ -= files_[position].lines.size();
  index_.erase(it);
  if (position + 1 != files_.size()) {
    files_[position] = std::move(files_.back());
    index_[files_[position].series] = position;
  }
  files_.pop_back();
  last_ = 0;
}

}  // namespace norvane::timeseries
