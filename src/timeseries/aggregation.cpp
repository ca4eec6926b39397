#include "timeseries/aggregation.h"

#include <algorithm>
#include <limits>

#include "util/unicode.h"

namespace norvane::timeseries {
namespace {

constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();

int64_t saturating_add(int64_t a, int64_t b) {  // b > 0
  return a > kMaxNanos - b ? kMaxNanos : a + b;
}

struct Accumulator {
  double sum = -0.0;  // negative zero, so a window of -0.0 values sums to -0.0
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double first = 0;
  double last = 0;
  uint64_t count = 0;

  void add(double v) {
    if (count == 0) first = v;
    last = v;
    sum += v;
    if (v < min) min = v;  // NaN never compares smaller, so it never replaces
    if (v > max) max = v;
    ++count;
  }

  double result(WindowAggregation function) const {
    switch (function) {
      case WindowAggregation::Avg: return sum / static_cast<double>(count);
      case WindowAggregation::Sum: return sum;
      case WindowAggregation::Min: return min;
      case WindowAggregation::Max: return max;
      case WindowAggregation::Count: return static_cast<double>(count);
      case WindowAggregation::Last: return last;
      case WindowAggregation::First: return first;
    }
    return sum;
  }
};

}  // namespace

std::optional<WindowAggregation> parse_aggregation(std::string_view name) {
  const std::string upper = util::to_upper_full(name);
  if (upper == "AVG" || upper == "MEAN") return WindowAggregation::Avg;
  if (upper == "SUM") return WindowAggregation::Sum;
  if (upper == "MIN") return WindowAggregation::Min;
  if (upper == "MAX") return WindowAggregation::Max;
  if (upper == "COUNT" || upper == "CNT") return WindowAggregation::Count;
  if (upper == "LAST") return WindowAggregation::Last;
  if (upper == "FIRST") return WindowAggregation::First;
  return std::nullopt;
}

void WindowSampler::add(const MeasurementPoint& point) {
  if (!in_range(point.timestamp)) return;
  const auto field = point.fields.find(query_.field);
  if (field == point.fields.end()) return;
  std::string_view group = kUnknownGroup;
  if (query_.group_by) {
    if (const auto tag = point.tags.find(*query_.group_by); tag != point.tags.end()) group = tag->second;
  }
  take(point.timestamp, field->second, group);
}

void WindowSampler::add(const PointView& point) {
  if (!in_range(point.timestamp)) return;
  // Points of one shape come in runs: look the field and the tag up once per shape.
  if (point.shape != shape_) {
    shape_ = point.shape;
    field_ = point.shape->field_index(query_.field);
    group_ = kUnknownGroup;
    if (query_.group_by) group_ = point.shape->tag(*query_.group_by).value_or(kUnknownGroup);
  }
  if (!field_) return;
  take(point.timestamp, point.values[*field_], group_);
}

bool WindowSampler::in_range(int64_t timestamp) const {
  return timestamp >= query_.start && timestamp < query_.end && query_.window > 0;
}

void WindowSampler::take(int64_t timestamp, double value, std::string_view group_name) {
  uint32_t group = 0;
  if (query_.group_by) {
    auto it = group_ids_.find(group_name);
    if (it == group_ids_.end()) {
      it = group_ids_.emplace(std::string(group_name), static_cast<uint32_t>(group_names_.size())).first;
      group_names_.emplace_back(group_name);
    }
    group = it->second;
  }
  // t >= start, so the unsigned difference is exact even across the whole 64-bit range.
  const uint64_t index =
      (static_cast<uint64_t>(timestamp) - static_cast<uint64_t>(query_.start)) / static_cast<uint64_t>(query_.window);
  samples_.push_back({index, value, group});
}

std::vector<WindowAggregate> WindowSampler::finish() && {
  std::vector<WindowAggregate> rows;
  if (samples_.empty()) return rows;

  // Rank of each group in byte order of its name (the map is sorted by name).
  std::vector<uint32_t> rank(group_names_.size(), 0);
  uint32_t next_rank = 0;
  for (const auto& [name, id] : group_ids_) rank[id] = next_rank++;
  auto rank_of = [&](const Sample& s) { return rank.empty() ? 0u : rank[s.group]; };
  auto before = [&](const Sample& a, const Sample& b) {
    return a.window_index != b.window_index ? a.window_index < b.window_index : rank_of(a) < rank_of(b);
  };
  // A stable sort keeps stored order inside each window and group (FIRST and LAST rely on
  // it); timestamps that ascend leave the samples sorted already.
  if (!std::is_sorted(samples_.begin(), samples_.end(), before)) {
    std::stable_sort(samples_.begin(), samples_.end(), before);
  }

  const bool grouped = query_.group_by.has_value();
  for (size_t i = 0; i < samples_.size();) {
    const Sample& head = samples_[i];
    Accumulator acc;
    size_t j = i;
    for (; j < samples_.size() && samples_[j].window_index == head.window_index &&
           rank_of(samples_[j]) == rank_of(head);
         ++j) {
      acc.add(samples_[j].value);
    }
    WindowAggregate row;
    if (grouped) row.group = group_names_[head.group];
    // index * window <= t - start < 2^64, so the unsigned product cannot wrap.
    row.window_start = static_cast<int64_t>(static_cast<uint64_t>(query_.start) +
                                            head.window_index * static_cast<uint64_t>(query_.window));
    row.window_end = std::min(query_.end, saturating_add(row.window_start, query_.window));
    row.value = acc.result(query_.function);
    row.count = acc.count;
    rows.push_back(std::move(row));
    i = j;
  }
  return rows;
}

std::vector<WindowAggregate> aggregate_windows(const AggregationQuery& query,
                                               std::span<const MeasurementPoint> points) {
  WindowSampler sampler(query);
  for (const MeasurementPoint& point : points) sampler.add(point);
  return std::move(sampler).finish();
}

}  // namespace norvane::timeseries
