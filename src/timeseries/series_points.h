// The points of one series in insertion order, with a compact copy of their timestamps
// so range look-ups need not touch the points: while timestamps never go backwards (the
// usual case) a range is found by binary search, otherwise by a scan of the timestamps.
// Points sit in chunks of a fixed count, so appending allocates once per chunk and never
// moves what is stored.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "timeseries/series_types.h"

namespace norvane::timeseries {

class SeriesPoints {
 public:
  void append(MeasurementPoint point) {
    if (!timestamps_.empty() && point.timestamp < timestamps_.back()) ascending_ = false;
    if (size_ % kChunk == 0) {
      chunks_.push_back(std::make_unique<std::vector<MeasurementPoint>>());
      chunks_.back()->reserve(kChunk);
    }
    timestamps_.push_back(point.timestamp);
    chunks_.back()->push_back(std::move(point));
    ++size_;
  }

  // Calls `visit` for every point with start <= timestamp <= end, in insertion order.
  template <class Visit>
  void for_each_in_range(int64_t start, int64_t end, Visit&& visit) const {
    if (start > end) return;
    if (ascending_) {
      const auto first = std::lower_bound(timestamps_.begin(), timestamps_.end(), start);
      const auto last = std::upper_bound(first, timestamps_.end(), end);
      for (auto it = first; it != last; ++it) visit(at(static_cast<size_t>(it - timestamps_.begin())));
      return;
    }
    for (size_t i = 0; i < timestamps_.size(); ++i) {
      if (timestamps_[i] >= start && timestamps_[i] <= end) visit(at(i));
    }
  }

  size_t size() const { return size_; }

 private:
  static constexpr size_t kChunk = 4096;
  const MeasurementPoint& at(size_t i) const { return (*chunks_[i / kChunk])[i % kChunk]; }

  std::vector<std::unique_ptr<std::vector<MeasurementPoint>>> chunks_;
  size_t size_ = 0;
  std::vector<int64_t> timestamps_;
  bool ascending_ = true;
};

}  // namespace norvane::timeseries
