// The points of one series in insertion order, with a compact copy of their timestamps
// so range look-ups need not touch the points: while timestamps never go backwards (the
// usual case) a range is found by binary search, otherwise by a scan of the timestamps.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "timeseries/series_types.h"

namespace norvane::timeseries {

class SeriesPoints {
 public:
  void append(MeasurementPoint point) {
    if (!timestamps_.empty() && point.timestamp < timestamps_.back()) ascending_ = false;
    timestamps_.push_back(point.timestamp);
    points_.push_back(std::move(point));
  }

  // Calls `visit` for every point with start <= timestamp <= end, in insertion order.
  template <class Visit>
  void for_each_in_range(int64_t start, int64_t end, Visit&& visit) const {
    if (start > end) return;
    if (ascending_) {
      const auto first = std::lower_bound(timestamps_.begin(), timestamps_.end(), start);
      const auto last = std::upper_bound(first, timestamps_.end(), end);
      for (auto it = first; it != last; ++it) visit(points_[static_cast<size_t>(it - timestamps_.begin())]);
      return;
    }
    for (size_t i = 0; i < timestamps_.size(); ++i) {
      if (timestamps_[i] >= start && timestamps_[i] <= end) visit(points_[i]);
    }
  }

  size_t size() const { return points_.size(); }

 private:
  std::deque<MeasurementPoint> points_;  // grows without moving what it holds
  std::vector<int64_t> timestamps_;
  bool ascending_ = true;
};

}  // namespace norvane::timeseries
