/*
 * Builds a PointShape from PointParts whose names are already in byte order, copying the tag pairs
 * and field names. It also precomputes the fixed JSON text of a file line: line_head_ runs through
 * the first field's name and colon, and field_heads_ holds the comma and name that come before
 * each later field. append_line then only interleaves those pieces with formatted values and the
 * timestamp. append_shape_key encodes the same tags and field names that matches compares, as a
 * byte key.
 */
#include "timeseries/point_shape.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "timeseries/series_files.h"
#include "util/json_writer.h"

namespace norvane::timeseries {
namespace {

// The length goes in as the raw bytes of a uint64_t ahead of the text, so the tags ("ab","c") and
// ("a","bc") give different keys even though their concatenated text is the same.
void append_sized(std::string& out, std::string_view text) {
  const auto size = static_cast<uint64_t>(text.size());
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(text);
}

}  // namespace

PointShape::PointShape(const PointParts& parts) {
  tags_.reserve(parts.tags.size());
  for (const auto& [name, text] : parts.tags) tags_.emplace_back(name, text);
  fields_.reserve(parts.fields.size());
  for (const auto& [name, value] : parts.fields) fields_.emplace_back(name);

  line_head_ = "{\"tags\":{";
  for (size_t i = 0; i < tags_.size(); ++i) {
    if (i > 0) line_head_.push_back(',');
    util::append_json_string(line_head_, tags_[i].first);
    line_head_.push_back(':');
    util::append_json_string(line_head_, tags_[i].second);
  }
  line_head_ += "},\"fields\":{";
  field_heads_.reserve(fields_.size());
  for (size_t i = 0; i < fields_.size(); ++i) {
    // The first field's name goes straight onto line_head_, and each later field gets its own
    // piece starting with a comma, so field_heads_ has one entry fewer than fields_.
    std::string& head = i == 0 ? line_head_ : field_heads_.emplace_back(",");
    util::append_json_string(head, fields_[i]);
    head.push_back(':');
  }
}

bool PointShape::matches(const PointParts& parts) const {
  // Both sides keep names in byte order with each name once, so comparing position by position is
  // enough.
  if (parts.tags.size() != tags_.size() || parts.fields.size() != fields_.size()) return false;
  for (size_t i = 0; i < tags_.size(); ++i) {
    if (parts.tags[i].first != tags_[i].first || parts.tags[i].second != tags_[i].second) return false;
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (parts.fields[i].first != fields_[i]) return false;
  }
  return true;
}

std::optional<size_t> PointShape::field_index(std::string_view name) const {
  // fields_ is in byte order, so a binary search finds the name; nullopt means the shape has no
  // such field.
  const auto it = std::lower_bound(fields_.begin(), fields_.end(), name,
                                   [](const std::string& field, std::string_view key) { return field < key; });
  if (it == fields_.end() || *it != name) return std::nullopt;
  return static_cast<size_t>(it - fields_.begin());
}

std::optional<std::string_view> PointShape::tag(std::string_view name) const {
  const auto it = std::lower_bound(tags_.begin(), tags_.end(), name,
                                   [](const auto& tag, std::string_view key) { return tag.first < key; });
  if (it == tags_.end() || it->first != name) return std::nullopt;
  return it->second;
}

void PointShape::append_line(std::string& out, const double* values, int64_t timestamp) const {
  out += line_head_;
  // Expects the shape to have at least one field, since values[0] is written without a check, with
  // one value per field in fields_ order.
  append_field_value(out, values[0]);
  for (size_t i = 1; i < fields_.size(); ++i) {
    out += field_heads_[i - 1];
    append_field_value(out, values[i]);
  }
  out += "},\"timestamp\":";
  // 24 bytes hold any int64_t in decimal; the longest is the minimum value, which has 20
  // characters including the sign.
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, timestamp);
  out.append(digits, written.ptr);
  out += "}\n";
}

MeasurementPoint PointView::to_point() const {
  MeasurementPoint point;
  point.timestamp = timestamp;
  // Both lists are already in the maps' order, so every insert goes at the end.
  for (const auto& [name, text] : shape->tags()) point.tags.emplace_hint(point.tags.end(), name, text);
  const auto& fields = shape->fields();
  for (size_t i = 0; i < fields.size(); ++i) point.fields.emplace_hint(point.fields.end(), fields[i], values[i]);
  return point;
}

void append_shape_key(std::string& out, const PointParts& parts) {
  // The counts go first so that tags and field names cannot run into one another; a name listed as
  // a tag and the same name listed as a field give different keys.
  const uint64_t counts[2] = {parts.tags.size(), parts.fields.size()};
  out.append(reinterpret_cast<const char*>(counts), sizeof counts);
  for (const auto& [name, text] : parts.tags) {
    append_sized(out, name);
    append_sized(out, text);
  }
  for (const auto& [name, value] : parts.fields) append_sized(out, name);
}

}  // namespace norvane::timeseries
