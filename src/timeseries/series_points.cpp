#include "timeseries/series_points.h"

namespace norvane::timeseries {

uint32_t SeriesPoints::shape_for(const PointParts& parts) {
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

PointView SeriesPoints::append(const PointParts& parts) {
  const uint32_t shape = shape_for(parts);
  if (!timestamps_.empty() && parts.timestamp < timestamps_.back()) ascending_ = false;
  timestamps_.push_back(parts.timestamp);
  shape_of_.push_back(shape);
  value_start_.push_back(values_.size());
  for (const auto& [name, value] : parts.fields) values_.push_back(value);
  return at(timestamps_.size() - 1);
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
