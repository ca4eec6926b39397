/*
 * Stores each point as one entry in three parallel columns. append finds the point's shape, copies
 * its values into the current block, then pushes the timestamp, shape position and value pointer
 * together, so the columns stay equal in length. The MeasurementPoint overload only converts maps
 * to parts. A single backward timestamp clears ascending_ for good, and every later range then
 * takes the full scan.
 */
#include "timeseries/series_points.h"

#include <algorithm>

namespace norvane::timeseries {

uint32_t SeriesPoints::shape_for(const PointParts& parts) {
  // Runs of one shape skip the key build; an empty shapes_ means last_shape_ names no shape yet.
  if (!shapes_.empty() && shapes_[last_shape_]->matches(parts)) return last_shape_;
  key_.clear();
  append_shape_key(key_, parts);
  auto it = shape_ids_.find(std::string_view(key_));
  if (it == shape_ids_.end()) {
    shapes_.push_back(std::make_unique<PointShape>(parts));
    it = shape_ids_.emplace(key_, static_cast<uint32_t>(shapes_.size() - 1)).first;
  }
  last_shape_ = it->second;
  return last_shape_;
}

double* SeriesPoints::take_values(size_t count) {
  static constexpr size_t kBlock = 4096;
  // A point's values must sit together. With 4094 of 4096 slots used and 3 fields, the tail is
  // abandoned and a new block starts; a point with more than 4096 fields gets a block of its own
  // size.
  if (block_size_ - block_used_ < count) {
    block_size_ = std::max(kBlock, count);
    value_blocks_.push_back(std::make_unique_for_overwrite<double[]>(block_size_));
    block_used_ = 0;
  }
  double* values = value_blocks_.back().get() + block_used_;
  block_used_ += count;
  return values;
}

PointView SeriesPoints::append(const PointParts& parts) {
  const uint32_t shape = shape_for(parts);
  if (!timestamps_.empty() && parts.timestamp < timestamps_.back()) ascending_ = false;
  double* values = take_values(parts.fields.size());
  for (size_t i = 0; i < parts.fields.size(); ++i) values[i] = parts.fields[i].second;
  timestamps_.push_back(parts.timestamp);
  shape_of_.push_back(shape);
  values_of_.push_back(values);
  return at(timestamps_.size() - 1);
}

size_t SeriesPoints::first_not_before(int64_t t) const {
  size_t low = 0, high = timestamps_.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (timestamps_[middle] < t) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

// An upper bound: for timestamps 10, 20, 20, 30, first_after(20) is 3 while first_not_before(20)
// is 1.
size_t SeriesPoints::first_after(int64_t t) const {
  size_t low = 0, high = timestamps_.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (timestamps_[middle] <= t) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

void SeriesPoints::append(const MeasurementPoint& point) {
  PointParts parts;
  parts.timestamp = point.timestamp;
  // The maps already hold each name once, in byte order.
  parts.tags.reserve(point.tags.size());
  for (const auto& [name, text] : point.tags) parts.tags.emplace_back(name, text);
  parts.fields.reserve(point.fields.size());
  for (const auto& [name, value] : point.fields) parts.fields.emplace_back(name, value);
  append(parts);
}

}  // namespace norvane::timeseries
