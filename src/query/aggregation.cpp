/*
 * Parses aggregate column texts such as SUM(price) into AggregateFunction values and folds JSON
 * rows through one AggregateFold per function. Each row hands the fold the value of the function's
 * field, matched ignoring case, or nullptr when absent; result turns the fold's counters into
 * JSON. aggregate_rows and the single-function helpers all run this fold, and AggregateColumns
 * gathers the results into at most one row keyed by the column texts.
 */
#include "query/aggregation.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "util/json_fields.h"
#include "util/text_case.h"
#include "util/unicode.h"

namespace norvane::query {
namespace {

using nlohmann::json;

std::optional<double> as_double(const json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

}  // namespace

std::optional<AggregateFunction> parse_aggregate(std::string_view column) {
  // The whole text is upper-cased, so the field name comes out upper-case too; lookup_field
  // matches ignoring case, so it still finds the row's field.
  const std::string upper = util::to_upper_full(util::trim_white_space(column));
  if (upper == "COUNT(*)") return CountAll{};
  const size_t open = upper.find('(');
  const size_t close = upper.find(')');
  // Only the first '(' and the first ')' count; text after the ')' is dropped, so "COUNT(a)b" is
  // COUNT of A.
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::string argument(util::trim_white_space(std::string_view(upper).substr(open + 1, close - open - 1)));
  // The name is not trimmed: "SUM (x)" has the name "SUM " and is not an aggregate.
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
  return util::member_of(row, field, util::FieldMatch::IgnoringCase);
}

json number_to_json(double value) {
  // NaN and infinities become JSON null.
  if (!std::isfinite(value)) return nullptr;
  // 2^63 is exactly representable; every whole double in [-2^63, 2^63) fits an int64.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // Whole values in range become integers, unsigned when not negative: 3.0 gives 3, -2.0 gives -2,
  // 2^63 stays a double.
  if (value == std::trunc(value) && value >= -kTwoTo63 && value < kTwoTo63) {
    const auto whole = static_cast<int64_t>(value);
    if (whole < 0) return whole;
    return static_cast<uint64_t>(whole);
  }
  return value;
}

const std::string* AggregateFold::field() const {
  return std::visit(
      [](const auto& f) -> const std::string* {
        if constexpr (std::is_same_v<std::decay_t<decltype(f)>, CountAll>) {
          return nullptr;
        } else {
          return &f.field;
        }
      },
      function_);
}

void AggregateFold::add(const json* value) {
  ++rows_;
  if (std::holds_alternative<CountAll>(function_)) return;
  // A row without the field adds nothing beyond rows_.
  if (value == nullptr) return;
  const std::optional<double> number = as_double(*value);
  if (std::holds_alternative<Count>(function_)) {
    // COUNT counts any non-null value, strings and objects included; SUM and AVG take numbers
    // only.
    if (!value->is_null()) ++count_;
  } else if (std::holds_alternative<Sum>(function_)) {
    if (number) total_ += *number;
  } else if (std::holds_alternative<Avg>(function_)) {
    if (number) {
      total_ += *number;
      ++count_;
    }
  } else {
    if (value->is_null()) return;
    const bool minimum = std::holds_alternative<Min>(function_);
    // On the first non-null value the extreme starts at +infinity for MIN or -infinity for MAX, so
    // the first number always replaces it.
    if (!any_) extreme_ = minimum ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    any_ = true;
    // Numbers and strings are tracked apart and any number wins in result: MIN over 5 and "a"
    // gives 5.
    if (number) {
      any_number_ = true;
      if (minimum ? *number < extreme_ : *number > extreme_) extreme_ = *number;
    } else if (value->is_string()) {
      const auto& text = value->get_ref<const std::string&>();
      if (!text_extreme_ || (minimum ? text < *text_extreme_ : text > *text_extreme_)) text_extreme_ = text;
    }
  }
}

json AggregateFold::result() const {
  if (std::holds_alternative<CountAll>(function_)) return rows_;
  if (std::holds_alternative<Count>(function_)) return count_;
  if (std::holds_alternative<Sum>(function_)) return number_to_json(total_);
  if (std::holds_alternative<Avg>(function_)) {
    // No numeric value gives null, not 0.
    if (count_ == 0) return nullptr;
    const double mean = total_ / static_cast<double>(count_);
    if (!std::isfinite(mean)) return nullptr;
    return mean;  // a float even when whole: the mean of 2 and 4 is 3.0
  }
  if (!any_) return nullptr;
  if (any_number_) return number_to_json(extreme_);
  if (text_extreme_) return *text_extreme_;
  // Non-null values that were neither numbers nor strings, booleans only for instance, give null.
  return nullptr;
}

namespace {

json fold_rows(const AggregateFunction& function, const std::vector<json>& rows) {
  AggregateFold fold(function);
  const std::string* field = fold.field();
  // COUNT(*) has no field, so each row is passed as nullptr and only counted.
  for (const json& row : rows) fold.add(field != nullptr ? lookup_field(row, *field) : nullptr);
  return fold.result();
}

}  // namespace

json aggregate_avg(const std::vector<json>& rows, std::string_view field) { return fold_rows(Avg{std::string(field)}, rows); }
json aggregate_min(const std::vector<json>& rows, std::string_view field) { return fold_rows(Min{std::string(field)}, rows); }
json aggregate_max(const std::vector<json>& rows, std::string_view field) { return fold_rows(Max{std::string(field)}, rows); }

json compute_aggregate(const AggregateFunction& function, const std::vector<json>& rows) {
  return fold_rows(function, rows);
}

AggregateColumns::AggregateColumns(const std::vector<std::string>& columns) {
  for (const auto& column : columns) {
    // Columns that are not aggregates are dropped; each aggregate keeps its text as written for
    // the result key.
    if (auto function = parse_aggregate(column)) folds_.emplace_back(column, AggregateFold(std::move(*function)));
  }
}

std::vector<json> AggregateColumns::rows() const {
  json result = json::object();
  for (const auto& [column, fold] : folds_) result[column] = fold.result();
  // No aggregate column gives no rows rather than one empty object.
  if (result.empty()) return {};
  return {std::move(result)};
}

std::vector<json> aggregate_rows(const std::vector<std::string>& columns, const std::vector<json>& rows) {
  AggregateColumns aggregates(columns);
  // Each fold makes its own pass over all the rows.
  for (size_t i = 0; i < aggregates.size(); ++i) {
    AggregateFold& fold = aggregates.fold(i);
    const std::string* field = fold.field();
    for (const json& row : rows) fold.add(field != nullptr ? lookup_field(row, *field) : nullptr);
  }
  return aggregates.rows();
}

}  // namespace norvane::query
