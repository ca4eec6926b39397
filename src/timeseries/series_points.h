// The points of one series in insertion order, kept as columns: timestamps, the shape of
// each point (its tags and field names, kept once per distinct shape, see point_shape.h)
// and the field values side by side. Columns grow by fixed chunks, so appending never
// moves what is stored and allocates once per chunk once the shape has been seen. While
// timestamps never go backwards (the usual case) a range is found by binary search,
// otherwise by a scan of the timestamps.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "timeseries/point_shape.h"
#include "timeseries/series_types.h"
#include "util/string_hash.h"

namespace norvane::timeseries {

// A column of values in chunks of a fixed count.
template <class T>
class ChunkedColumn {
 public:
  void push_back(T value) {
    if (size_ % kChunk == 0) chunks_.push_back(std::make_unique_for_overwrite<T[]>(kChunk));
    chunks_.back()[size_ % kChunk] = value;
    ++size_;
  }
  const T& operator[](size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& back() const { return (*this)[size_ - 1]; }

 private:
  static constexpr size_t kChunk = 4096;
  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t size_ = 0;
};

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
      const size_t last = first_after(end);
      for (size_t i = first_not_before(start); i < last; ++i) visit(at(i));
      return;
    }
    for (size_t i = 0; i < timestamps_.size(); ++i) {
      if (timestamps_[i] >= start && timestamps_[i] <= end) visit(at(i));
    }
  }

  size_t size() const { return timestamps_.size(); }

 private:
  PointView at(size_t i) const { return PointView{timestamps_[i], shapes_[shape_of_[i]].get(), values_of_[i]}; }
  uint32_t shape_for(const PointParts& parts);
  double* take_values(size_t count);
  // While timestamps ascend: the first point with timestamp >= t, and with timestamp > t.
  size_t first_not_before(int64_t t) const;
  size_t first_after(int64_t t) const;

  ChunkedColumn<int64_t> timestamps_;
  ChunkedColumn<uint32_t> shape_of_;        // per point: position in shapes_
  ChunkedColumn<const double*> values_of_;  // per point: its values, one per field of its shape
  // The values sit side by side in blocks; a point's values never straddle two blocks.
  std::vector<std::unique_ptr<double[]>> value_blocks_;
  size_t block_size_ = 0;
  size_t block_used_ = 0;
  bool ascending_ = true;

  std::vector<std::unique_ptr<PointShape>> shapes_;
  util::StringMap<uint32_t> shape_ids_;  // shape key -> position in shapes_
  uint32_t last_shape_ = 0;              // points come in runs of one shape
  std::string key_;                      // reused to build shape keys
};

}  // namespace norvane::timeseries
