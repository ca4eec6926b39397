// Turns a typed measurement into a stored point: text values that read as decimal
// numbers become numeric fields, the others tags; a point needs one numeric field.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "timeseries/point_shape.h"
#include "timeseries/series_types.h"

namespace norvane::timeseries {

// The value of a decimal floating-point literal: optional sign, digits with an optional
// point and fraction (5, 5., .5, 5.25), optional exponent; or inf, infinity, nan in any
// case. Nothing else (no blanks, no hex, no separators).
std::optional<double> read_decimal_number(std::string_view text);

// Fills `parts` with the point of `measurement` (views into it, so it must outlive them):
// fields from the numbers and then from the texts that read as numbers, the other texts
// as tags; names in byte order, a later value for a name replacing an earlier one. Fails
// with "At least one numeric field is required for a measurement." when no numeric field
// results. `parts` keeps its capacity between calls.
std::expected<void, std::string> read_point_parts(const Measurement& measurement, int64_t now_ns, PointParts& parts);

// The point of `measurement`, stamped `now_ns` when it carries no timestamp; fails with
// "At least one numeric field is required for a measurement." when no numeric field results.
std::expected<MeasurementPoint, std::string> make_point(Measurement measurement, int64_t now_ns);

}  // namespace norvane::timeseries
