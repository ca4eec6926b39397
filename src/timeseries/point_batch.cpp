#include "timeseries/point_batch.h"

namespace norvane::timeseries {

PointBatch::Pending& PointBatch::pending_for(const std::string& path) {
  if (last_ < files_.size() && files_[last_].path == path) return files_[last_];
  auto [it, added] = index_.try_emplace(path, files_.size());
  if (added) files_.push_back(Pending{path, {}, 0});
  last_ = it->second;
  return files_[last_];
}

void PointBatch::add(const std::string& path, std::string_view line) {
  Pending& pending = pending_for(path);
  pending.lines.append(line);
  ++pending.points;
  ++points_;
  bytes_ += line.size();
}

std::expected<void, std::string> PointBatch::write(util::LineAppender& appender) {
  std::expected<void, std::string> outcome;
  std::vector<Pending> kept;
  for (Pending& pending : files_) {
    if (pending.lines.empty()) continue;
    if (auto written = appender.append(pending.path, pending.lines); !written) {
      if (outcome) outcome = std::unexpected(written.error());
      kept.push_back(std::move(pending));
    }
  }
  files_ = std::move(kept);
  index_.clear();
  points_ = 0;
  bytes_ = 0;
  for (size_t i = 0; i < files_.size(); ++i) {
    index_.emplace(files_[i].path, i);
    points_ += files_[i].points;
    bytes_ += files_[i].lines.size();
  }
  last_ = 0;
  return outcome;
}

void PointBatch::discard(const std::string& path) {
  const auto it = index_.find(path);
  if (it == index_.end()) return;
  Pending& pending = files_[it->second];
  points_ -= pending.points;
  bytes_ -= pending.lines.size();
  pending.points = 0;
  pending.lines.clear();
  pending.lines.shrink_to_fit();
}

}  // namespace norvane::timeseries
