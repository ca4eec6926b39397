/*
 * Checks parse_aggregation and aggregate_windows. Windows step from the query's start by its
 * length, the last is cut at its end, and the end itself is in no window. Points lacking the field
 * are left out, and empty windows give no row. The functions follow insertion order, NaN and
 * negative zero, and group-by splits the rows. Helpers make points with one "value" field and
 * queries on series "s", and rows_of reduces the results to comparable rows.
 */
#include "timeseries/aggregation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace norvane::timeseries {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

MeasurementPoint point(int64_t t, double v, std::map<std::string, std::string> tags = {}) {
  return MeasurementPoint{std::move(tags), {{"value", v}}, t};
}

AggregationQuery query(int64_t start, int64_t end, int64_t window, WindowAggregation f = WindowAggregation::Avg) {
  return AggregationQuery{"s", "value", std::nullopt, start, end, window, f};
}

struct Row {
  int64_t start, end;
  double value;
  uint64_t count;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows_of(const std::vector<WindowAggregate>& rows) {
  std::vector<Row> out;
  for (const auto& r : rows) out.push_back({r.window_start, r.window_end, r.value, r.count});
  return out;
}

TEST(ParseAggregation, NamesAfterUpperCasing) {
  // Matching is on the upper-cased name, with "MEAN" and "CNT" as aliases; a leading space, a
  // longer word or the empty name give nothing.
  const std::pair<std::string, std::optional<WindowAggregation>> cases[] = {
      {"avg", WindowAggregation::Avg},     {"Mean", WindowAggregation::Avg},  {"SUM", WindowAggregation::Sum},
      {"min", WindowAggregation::Min},     {"max", WindowAggregation::Max},   {"count", WindowAggregation::Count},
      {"cnt", WindowAggregation::Count},   {"last", WindowAggregation::Last}, {"first", WindowAggregation::First},
      {"\ufb01rst", WindowAggregation::First},  // the "fi" ligature upper-cases to "FI"
      {" avg", std::nullopt},              {"average", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(parse_aggregation(name), expected) << name;
}

TEST(AggregateWindows, WindowsAlignToStartAndStopAtEnd) {
  // Points at start, inside, and exactly at end (in no window).
  const std::vector<MeasurementPoint> points = {point(5, 1), point(14, 3), point(15, 10), point(29, 7), point(30, 100)};
  // [5,15) holds 5 and 14, averaging (1+3)/2 = 2; [15,25) holds 15; [25,30) is cut at end and
  // holds 29; the point at 30 is in none.
  EXPECT_EQ(rows_of(aggregate_windows(query(5, 30, 10), points)),
            (std::vector<Row>{{5, 15, 2.0, 2}, {15, 25, 10.0, 1}, {25, 30, 7.0, 1}}));
}

TEST(AggregateWindows, EmptyWindowsAndMissingFieldsGiveNoRow) {
  std::vector<MeasurementPoint> points = {point(0, 1), point(35, 2)};
  // This point lacks "value", so [10,20) holds nothing and gives no row, like [20,30).
  points.push_back(MeasurementPoint{{}, {{"other", 9}}, 12});
  EXPECT_EQ(rows_of(aggregate_windows(query(0, 40, 10, WindowAggregation::Count), points)),
            (std::vector<Row>{{0, 10, 1.0, 1}, {30, 40, 1.0, 1}}));
}

TEST(AggregateWindows, NoRowsForEmptyOrInvertedRanges) {
  const std::vector<MeasurementPoint> points = {point(10, 1)};
  // Equal start and end, inverted start and end, and a zero or negative window length each give no
  // rows.
  EXPECT_TRUE(aggregate_windows(query(10, 10, 5), points).empty());
  EXPECT_TRUE(aggregate_windows(query(20, 10, 5), points).empty());
  EXPECT_TRUE(aggregate_windows(query(0, 20, 0), points).empty());
  EXPECT_TRUE(aggregate_windows(query(0, 20, -5), points).empty());
}

TEST(AggregateWindows, FunctionsFollowInsertionOrder) {
  // Inserted out of time order: LAST is the last inserted, not the latest instant.
  const std::vector<MeasurementPoint> points = {point(8, 4), point(2, -1), point(5, 3)};
  const std::pair<WindowAggregation, double> cases[] = {
      {WindowAggregation::Avg, 2.0}, {WindowAggregation::Sum, 6.0},   {WindowAggregation::Min, -1.0},
      {WindowAggregation::Max, 4.0}, {WindowAggregation::Count, 3.0}, {WindowAggregation::First, 4.0},
      {WindowAggregation::Last, 3.0},
  };
  for (const auto& [function, value] : cases) {
    // All three fall in [0,10): the average is (4 - 1 + 3)/3 = 2, FIRST is the point at 8
    // (inserted first), and LAST is the one at 5.
    EXPECT_EQ(rows_of(aggregate_windows(query(0, 10, 10, function), points)), (std::vector<Row>{{0, 10, value, 3}}))
        << static_cast<int>(function);
  }
}

TEST(AggregateWindows, OutOfOrderPointsLandInTheirWindows) {
  const std::vector<MeasurementPoint> points = {point(25, 1), point(3, 2), point(21, 3), point(7, 4)};
  // [0,10) holds the points at 3 and 7, and FIRST of them is the one inserted first (value 2);
  // [20,30) holds 25 and 21, giving 1; [10,20) is empty.
  EXPECT_EQ(rows_of(aggregate_windows(query(0, 30, 10, WindowAggregation::First), points)),
            (std::vector<Row>{{0, 10, 2.0, 2}, {20, 30, 1.0, 2}}));
}

TEST(AggregateWindows, NotANumberAndNegativeZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<MeasurementPoint> points = {point(1, 2), point(2, nan), point(3, 5)};
  auto one = [&](WindowAggregation f, const std::vector<MeasurementPoint>& pts) {
    auto rows = aggregate_windows(query(0, 10, 10, f), pts);
    return rows.size() == 1 ? rows[0].value : -12345.0;
  };
  // Min and Max pass over the NaN while Sum and Avg carry it; with only a NaN, Min and Max stay at
  // +infinity and -infinity.
  EXPECT_EQ(one(WindowAggregation::Min, points), 2.0);
  EXPECT_EQ(one(WindowAggregation::Max, points), 5.0);
  EXPECT_TRUE(std::isnan(one(WindowAggregation::Sum, points)));
  EXPECT_TRUE(std::isnan(one(WindowAggregation::Avg, points)));
  EXPECT_EQ(one(WindowAggregation::Min, {point(1, nan)}), std::numeric_limits<double>::infinity());
  EXPECT_EQ(one(WindowAggregation::Max, {point(1, nan)}), -std::numeric_limits<double>::infinity());
  const double sum = one(WindowAggregation::Sum, {point(1, -0.0), point(2, -0.0)});
  EXPECT_EQ(sum, 0.0);
  // -0.0 + -0.0 is -0.0, so a sum begun at +0.0 would give +0.0 and fail here; EXPECT_EQ alone
  // cannot tell the two apart.
  EXPECT_TRUE(std::signbit(sum));
}

TEST(AggregateWindows, HugeRangesAnswerAtOnce) {
  // One-nanosecond windows over the whole 64-bit range: 2^64 windows, three of them used.
  const std::vector<MeasurementPoint> points = {point(kMin, 1), point(0, 2), point(kMax - 1, 3), point(kMax, 4)};
  // With length 1, the point at kMax sits at end and is left out. With length kMax, the first
  // window ends at kMin + kMax = -1, the second at -1 + kMax = kMax - 1, and the third is cut at
  // kMax.
  EXPECT_EQ(rows_of(aggregate_windows(query(kMin, kMax, 1), points)),
            (std::vector<Row>{{kMin, kMin + 1, 1.0, 1}, {0, 1, 2.0, 1}, {kMax - 1, kMax, 3.0, 1}}));
  // The largest window length: windows still step from start, and the last is cut at end.
  EXPECT_EQ(rows_of(aggregate_windows(query(kMin, kMax, kMax), points)),
            (std::vector<Row>{{kMin, -1, 1.0, 1}, {-1, kMax - 1, 2.0, 1}, {kMax - 1, kMax, 3.0, 1}}));
  // From -10, a window of length kMax passes end at once, so one window [-10,100) holds only the
  // point at 0.
  EXPECT_EQ(rows_of(aggregate_windows(query(-10, 100, kMax), points)), (std::vector<Row>{{-10, 100, 2.0, 1}}));
}

TEST(AggregateWindows, GroupByTagGivesOneRowPerGroup) {
  const std::vector<MeasurementPoint> points = {point(1, 1, {{"host", "b"}}), point(2, 2, {{"host", "a"}}),
                                                point(3, 4),  // no tag: "_unknown"
                                                point(4, 3, {{"host", "b"}}), point(12, 8, {{"host", "a"}})};
  AggregationQuery q = query(0, 20, 10, WindowAggregation::Sum);
  q.group_by = "host";
  std::vector<std::tuple<std::string, int64_t, double, uint64_t>> got;
  for (const auto& r : aggregate_windows(q, points)) got.emplace_back(r.group.value_or("<none>"), r.window_start, r.value, r.count);
  // Rows come by window start, then group: "_unknown" sorts before "a", and host b sums 1 + 3 in
  // one row with count 2.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, int64_t, double, uint64_t>>{
                     {"_unknown", 0, 4.0, 1}, {"a", 0, 2.0, 1}, {"b", 0, 4.0, 2}, {"a", 10, 8.0, 1}}));
  // Without group_by, no row carries a group.
  for (const auto& r : aggregate_windows(query(0, 20, 10), points)) EXPECT_FALSE(r.group.has_value());
}

}  // namespace
}  // namespace norvane::timeseries
