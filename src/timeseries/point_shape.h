// The compact form of stored points. A point's tag names and values and its field names
// (its "shape") repeat from one point to the next, so a series keeps each shape once and a
// point only as its timestamp, its shape and its field values. A shape also keeps the
// fixed pieces of the point's file line, so writing a line prints only numbers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "timeseries/series_types.h"

namespace norvane::timeseries {

// A point's parts as a point holds them: names in byte order, each name once. The views
// point into whatever the parts were read from.
struct PointParts {
  int64_t timestamp = 0;
  std::vector<std::pair<std::string_view, std::string_view>> tags;
  std::vector<std::pair<std::string_view, double>> fields;  // never empty when stored

  void clear() {
    tags.clear();
    fields.clear();
  }
};

class PointShape {
 public:
  explicit PointShape(const PointParts& parts);

  // True when `parts` has exactly these tags and field names.
  bool matches(const PointParts& parts) const;

  const std::vector<std::pair<std::string, std::string>>& tags() const { return tags_; }
  const std::vector<std::string>& fields() const { return fields_; }
  // Position of the field `name` among the fields, or nullopt.
  std::optional<size_t> field_index(std::string_view name) const;
  // Value of the tag `name`, or nullopt.
  std::optional<std::string_view> tag(std::string_view name) const;

  // Appends the point's file line, "\n" included (the layout is in series_files.h).
  void append_line(std::string& out, const double* values, int64_t timestamp) const;

 private:
  std::vector<std::pair<std::string, std::string>> tags_;  // byte order of names
  std::vector<std::string> fields_;                        // byte order
  std::string line_head_;                                  // up to the first field's value
  std::vector<std::string> field_heads_;                   // ,"name": before each later value
};

// One stored point as a series hands it out; valid while the series is not changed.
struct PointView {
  int64_t timestamp = 0;
  const PointShape* shape = nullptr;
  const double* values = nullptr;  // one per field of the shape, in its order

  MeasurementPoint to_point() const;
};

// Appends the key that tells shapes apart (tag names and values, field names) to `out`.
void append_shape_key(std::string& out, const PointParts& parts);

}  // namespace norvane::timeseries
