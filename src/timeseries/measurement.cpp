#include "timeseries/measurement.h"

#include <algorithm>

#include "util/number_text.h"

namespace norvane::timeseries {
namespace {

constexpr size_t kInsertionSortLimit = 32;

// Puts `items` in byte order of their names, keeping the last item of each name: a point
// holds a name once, and a later value replaces an earlier one. Stable, and without
// allocation for the few names a point usually has.
template <class Item>
void sort_keep_last(std::vector<Item>& items) {
  const auto by_name = [](const Item& a, const Item& b) { return a.first < b.first; };
  if (items.size() <= kInsertionSortLimit) {
    for (size_t i = 1; i < items.size(); ++i) {
      for (size_t j = i; j > 0 && by_name(items[j], items[j - 1]); --j) std::swap(items[j], items[j - 1]);
    }
  } else {
    std::stable_sort(items.begin(), items.end(), by_name);
  }
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (kept > 0 && items[kept - 1].first == items[i].first) {
      items[kept - 1] = items[i];
    } else {
      items[kept++] = items[i];
    }
  }
  items.resize(kept);
}

}  // namespace

std::optional<double> read_decimal_number(std::string_view text) { return util::parse_decimal_double(text); }

std::expected<void, std::string> read_point_parts(const Measurement& measurement, int64_t now_ns, PointParts& parts) {
  parts.clear();
  parts.timestamp = measurement.timestamp_ns.value_or(now_ns);
  for (const auto& [name, value] : measurement.numbers) parts.fields.emplace_back(name, value);
  for (const auto& [name, text] : measurement.texts) {
    if (const auto number = read_decimal_number(text)) {
      parts.fields.emplace_back(name, *number);
    } else {
      parts.tags.emplace_back(name, text);
    }
  }
  if (parts.fields.empty()) return std::unexpected(std::string("At least one numeric field is required for a measurement."));
  sort_keep_last(parts.fields);
  sort_keep_last(parts.tags);
  return {};
}

std::expected<MeasurementPoint, std::string> make_point(Measurement measurement, int64_t now_ns) {
  PointParts parts;
  if (auto read = read_point_parts(measurement, now_ns, parts); !read) return std::unexpected(read.error());
  MeasurementPoint point;
  point.timestamp = parts.timestamp;
  for (const auto& [name, text] : parts.tags) point.tags.emplace_hint(point.tags.end(), name, text);
  for (const auto& [name, value] : parts.fields) point.fields.emplace_hint(point.fields.end(), name, value);
  return point;
}

}  // namespace norvane::timeseries
