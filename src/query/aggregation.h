// Aggregates of the statement language's SELECT column list: "COUNT(*)" and COUNT, SUM,
// AVG, MIN or MAX of one field, computed over rows held in memory (JSON values, normally
// objects). Field names are matched without regard to letter case (`lookup_field`).
//
// Numbers are added and compared as 64-bit floats. A whole result inside the signed 64-bit
// range becomes a JSON integer; anything else finite stays a float, and a non-finite
// result is null, so no float is ever converted to an integer it does not fit.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvane::query {

struct CountAll {
  bool operator==(const CountAll&) const = default;
};
// The field-taking aggregates; `field` is the argument trimmed and upper-cased.
struct Count {
  std::string field;
  bool operator==(const Count&) const = default;
};
struct Sum {
  std::string field;
  bool operator==(const Sum&) const = default;
};
struct Avg {
  std::string field;
  bool operator==(const Avg&) const = default;
};
struct Min {
  std::string field;
  bool operator==(const Min&) const = default;
};
struct Max {
  std::string field;
  bool operator==(const Max&) const = default;
};

using AggregateFunction = std::variant<CountAll, Count, Sum, Avg, Min, Max>;

// "COUNT(*)", or NAME(argument) with NAME one of COUNT, SUM, AVG, MIN, MAX written right
// before the "(" (any letter case); nothing for any other text.
std::optional<AggregateFunction> parse_aggregate(std::string_view column);

// True when at least one column parses as an aggregate. A plain field whose name merely
// begins with an aggregate's name ("country", "summary") is no aggregate.
bool has_aggregate_column(const std::vector<std::string>& columns);

// The member named exactly `field`; else the first member, in key order, whose key equals
// it ignoring case; nothing when the row is not an object or has no such member.
const nlohmann::json* lookup_field(const nlohmann::json& row, std::string_view field);

nlohmann::json compute_aggregate(const AggregateFunction& function, const std::vector<nlohmann::json>& rows);
nlohmann::json aggregate_avg(const std::vector<nlohmann::json>& rows, std::string_view field);
nlohmann::json aggregate_min(const std::vector<nlohmann::json>& rows, std::string_view field);
nlohmann::json aggregate_max(const std::vector<nlohmann::json>& rows, std::string_view field);

// The JSON form of an aggregate's float: an integer when whole and within the signed
// 64-bit range, the float itself otherwise, null when not finite.
nlohmann::json number_to_json(double value);

// One aggregate folded over rows as they are read, keeping no row: `add` takes each
// row's value of the function's field (looked up with `lookup_field`; nullptr when
// absent). `result` equals `compute_aggregate` over the same rows.
class AggregateFold {
 public:
  explicit AggregateFold(AggregateFunction function) : function_(std::move(function)) {}
  // The field the function reads; nullptr for COUNT(*).
  const std::string* field() const;
  void add(const nlohmann::json* value);
  nlohmann::json result() const;

 private:
  AggregateFunction function_;
  uint64_t rows_ = 0;
  uint64_t count_ = 0;  // present and not null (COUNT); numbers (AVG)
  double total_ = 0.0;
  bool any_ = false;
  bool any_number_ = false;
  double extreme_ = 0.0;
  std::optional<std::string> text_extreme_;
};

// The aggregate columns of a column list, each folded as rows are read.
class AggregateColumns {
 public:
  explicit AggregateColumns(const std::vector<std::string>& columns);
  size_t size() const { return folds_.size(); }
  AggregateFold& fold(size_t i) { return folds_[i].second; }
  // The aggregate step's rows (see aggregate_rows).
  std::vector<nlohmann::json> rows() const;

 private:
  std::vector<std::pair<std::string, AggregateFold>> folds_;
};

// The aggregate step of a SELECT: one result row holding, per column that parses as an
// aggregate, its value under the column text as written (so every aggregate shows as a
// column); no row when no column is an aggregate.
std::vector<nlohmann::json> aggregate_rows(const std::vector<std::string>& columns,
                                           const std::vector<nlohmann::json>& rows);

}  // namespace norvane::query
