// Window aggregation of one numeric field: a time range cut into windows of equal length,
// one value per window (or per window and tag value) computed by a `WindowAggregation`.
// Points are grouped by window index, so empty windows cost nothing and a huge range with
// a small window answers at once.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "timeseries/point_shape.h"
#include "timeseries/series_types.h"

namespace norvane::timeseries {

enum class WindowAggregation : uint8_t { Avg = 0, Sum = 1, Min = 2, Max = 3, Count = 4, Last = 5, First = 6 };

// AVG/MEAN, SUM, MIN, MAX, COUNT/CNT, LAST, FIRST after full Unicode upper-casing (nothing
// trimmed); nullopt for any other name.
std::optional<WindowAggregation> parse_aggregation(std::string_view name);

struct AggregationQuery {
  std::string series;
  std::string field;                    // numeric field to aggregate
  std::optional<std::string> group_by;  // tag splitting each window into groups
  int64_t start = 0;                    // nanoseconds, inclusive
  int64_t end = 0;                      // nanoseconds; no window reaches past it
  int64_t window = 0;                   // nanoseconds; a non-positive length gives no rows
  WindowAggregation function = WindowAggregation::Avg;
};

struct WindowAggregate {
  std::optional<std::string> group;  // the tag value, "_unknown" without the tag; absent without group_by
  int64_t window_start = 0;          // inclusive
  int64_t window_end = 0;            // exclusive: min(end, window_start + window)
  double value = 0;
  uint64_t count = 0;                // values that went into `value`
};

// Collects the values a query aggregates, point by point in stored order, and then
// computes the rows. Lets a store copy only (window, value, group) under its lock and do
// the window work after releasing it.
class WindowSampler {
 public:
  explicit WindowSampler(const AggregationQuery& query) : query_(query) {}

  // Takes the point's value when start <= timestamp < end and it holds the field.
  void add(const MeasurementPoint& point);
  void add(const PointView& point);

  // Rows: windows ascending; within a window one row per group in byte order of the group
  // text. Windows without values give no row.
  std::vector<WindowAggregate> finish() &&;

 private:
  struct Sample {
    uint64_t window_index;
    double value;
    uint32_t group;
  };
  static constexpr std::string_view kUnknownGroup = "_unknown";  // points without the tag

  bool in_range(int64_t timestamp) const;
  void take(int64_t timestamp, double value, std::string_view group);

  const AggregationQuery& query_;
  // The last shape seen, with its field position and group text.
  const PointShape* shape_ = nullptr;
  std::optional<size_t> field_;
  std::string_view group_;
  std::vector<Sample> samples_;
  std::map<std::string, uint32_t, std::less<>> group_ids_;
  std::vector<std::string> group_names_;
};

// The rows of `query` over `points` (in stored order): each point with start <= t < end
// that holds the field contributes its value to its window.
std::vector<WindowAggregate> aggregate_windows(const AggregationQuery& query, std::span<const MeasurementPoint> points);

}  // namespace norvane::timeseries
