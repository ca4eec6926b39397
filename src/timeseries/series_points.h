// The points of one series in insertion order, kept as columns: timestamps, the shape of
// each point (its tags and field names, kept once per distinct shape, see point_shape.h)
// and the field values side by side. Appending costs no allocation of its own once the
// shape has been seen. While timestamps never go backwards (the usual case) a range is
// found by binary search, otherwise by a scan of the timestamps.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "timeseries/point_shape.h"
#include "timeseries/series_types.h"
#include "util/string_hash.h"

namespace norvane::timeseries {

class SeriesPoints {
 public:
  // Appends the point made of `parts` (names in byte order, each once, at least one
  // field) and returns it as stored.
  PointView append(const PointParts& parts);
  // Appends a point read back from a file.
  void append(const MeasurementPoint& point);

  // Calls `visit` with a PointView for every point with start <= timestamp <= end, in
  // insertion order.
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

  size_t size() const { return timestamps_.size(); }

 private:
  PointView at(size_t i) const {
    return PointView{timestamps_[i], shapes_[shape_of_[i]].get(), values_.data() + value_start_[i]};
  }
  uint32_t shape_for(const PointParts& parts);

  std::vector<int64_t> timestamps_;
  std::vector<uint32_t> shape_of_;     // per point: position in shapes_
  std::vector<uint64_t> value_start_;  // per point: its first value in values_
  std::vector<double> values_;
  bool ascending_ = true;

  std::vector<std::unique_ptr<PointShape>> shapes_;
  util::StringMap<uint32_t> shape_ids_;  // shape key -> position in shapes_
  uint32_t last_shape_ = 0;              // points come in runs of one shape
  std::string key_;                      // reused to build shape keys
};

}  // namespace norvane::timeseries
