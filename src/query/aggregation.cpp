#include "query/aggregation.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "util/text_case.h"
#include "util/unicode.h"

namespace norvane::query {
namespace {

using nlohmann::json;

std::optional<double> as_double(const json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

const json* field_value(const json& row, std::string_view field) {
  const json* value = lookup_field(row, field);
  if (value == nullptr || value->is_null()) return nullptr;
  return value;
}

template <class Better>
json aggregate_extreme(const std::vector<json>& rows, std::string_view field, double start, Better better) {
  bool any = false;
  bool any_number = false;
  double extreme = start;
  const std::string* text_extreme = nullptr;
  for (const json& row : rows) {
    const json* value = field_value(row, field);
    if (value == nullptr) continue;
    any = true;
    if (auto number = as_double(*value)) {
      any_number = true;
      if (better(*number, extreme)) extreme = *number;
    } else if (value->is_string()) {
      const auto& text = value->get_ref<const std::string&>();
      if (text_extreme == nullptr || better(text, *text_extreme)) text_extreme = &text;
    }
  }
  if (!any) return nullptr;
  if (any_number) return number_to_json(extreme);
  if (text_extreme != nullptr) return *text_extreme;
  return nullptr;
}

}  // namespace

std::optional<AggregateFunction> parse_aggregate(std::string_view column) {
  const std::string upper = util::to_upper_full(util::trim_white_space(column));
  if (upper == "COUNT(*)") return CountAll{};
  const size_t open = upper.find('(');
  const size_t close = upper.find(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::string argument(util::trim_white_space(std::string_view(upper).substr(open + 1, close - open - 1)));
  const std::string_view name = std::string_view(upper).substr(0, open);
  if (name == "COUNT") return Count{std::move(argument)};
  if (name == "SUM") return Sum{std::move(argument)};
  if (name == "AVG") return Avg{std::move(argument)};
  if (name == "MIN") return Min{std::move(argument)};
  if (name == "MAX") return Max{std::move(argument)};
  return std::nullopt;
}

bool has_aggregate_column(const std::vector<std::string>& columns) {
  for (const auto& column : columns) {
    if (parse_aggregate(column)) return true;
  }
  return false;
}

const json* lookup_field(const json& row, std::string_view field) {
  if (!row.is_object()) return nullptr;
  if (auto it = row.find(field); it != row.end()) return &*it;
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (util::equal_ignoring_case(it.key(), field)) return &it.value();
  }
  return nullptr;
}

json number_to_json(double value) {
  if (!std::isfinite(value)) return nullptr;
  // 2^63 is exactly representable; every whole double in [-2^63, 2^63) fits an int64.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (value == std::trunc(value) && value >= -kTwoTo63 && value < kTwoTo63) {
    const auto whole = static_cast<int64_t>(value);
    if (whole < 0) return whole;
    return static_cast<uint64_t>(whole);
  }
  return value;
}

json aggregate_avg(const std::vector<json>& rows, std::string_view field) {
  double total = 0.0;
  uint64_t count = 0;
  for (const json& row : rows) {
    const json* value = lookup_field(row, field);
    if (value == nullptr) continue;
    if (auto number = as_double(*value)) {
      total += *number;
      ++count;
    }
  }
  if (count == 0) return nullptr;
  const double mean = total / static_cast<double>(count);
  if (!std::isfinite(mean)) return nullptr;
  return mean;  // a float even when whole: the mean of 2 and 4 is 3.0
}

json aggregate_min(const std::vector<json>& rows, std::string_view field) {
  return aggregate_extreme(rows, field, std::numeric_limits<double>::infinity(),
                           [](const auto& a, const auto& b) { return a < b; });
}

json aggregate_max(const std::vector<json>& rows, std::string_view field) {
  return aggregate_extreme(rows, field, -std::numeric_limits<double>::infinity(),
                           [](const auto& a, const auto& b) { return a > b; });
}

json compute_aggregate(const AggregateFunction& function, const std::vector<json>& rows) {
  struct Visitor {
    const std::vector<json>& rows;
    json operator()(const CountAll&) const { return static_cast<uint64_t>(rows.size()); }
    json operator()(const Count& f) const {
      uint64_t count = 0;
      for (const json& row : rows) count += field_value(row, f.field) != nullptr ? 1 : 0;
      return count;
    }
    json operator()(const Sum& f) const {
      double total = 0.0;
      for (const json& row : rows) {
        const json* value = lookup_field(row, f.field);
        if (value == nullptr) continue;
        if (auto number = as_double(*value)) total += *number;
      }
      return number_to_json(total);
    }
    json operator()(const Avg& f) const { return aggregate_avg(rows, f.field); }
    json operator()(const Min& f) const { return aggregate_min(rows, f.field); }
    json operator()(const Max& f) const { return aggregate_max(rows, f.field); }
  };
  return std::visit(Visitor{rows}, function);
}

std::vector<json> aggregate_rows(const std::vector<std::string>& columns, const std::vector<json>& rows) {
  json result = json::object();
  for (const auto& column : columns) {
    if (auto function = parse_aggregate(column)) result[column] = compute_aggregate(*function, rows);
  }
  if (result.empty()) return {};
  return {std::move(result)};
}

}  // namespace norvane::query
