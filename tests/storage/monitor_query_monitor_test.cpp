/*
 * Checks QueryMonitor, which counts queries, averages their durations and keeps the slow ones.
 * Each slow query prints a warning line to stderr and goes into a ring of kSlowLogCapacity
 * entries, read back newest first. stats derives a health rating from the share of slow queries.
 */
#include "storage/monitor/query_monitor.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace norvane::storage {
namespace {

constexpr uint32_t kMs = 1'000'000;  // nanoseconds per millisecond

// Records a query of `ms` milliseconds (plus `extra_ns`) and returns what went to stderr.
std::string record(QueryMonitor& monitor, const std::string& label, uint64_t ms, uint32_t extra_ns = 0) {
  testing::internal::CaptureStderr();
  // 1234 ms is passed as 1 second plus 234 * kMs nanoseconds. Rows examined (4) and returned (2)
  // are fixed.
  monitor.record_query(label, ms / 1000, static_cast<uint32_t>(ms % 1000) * kMs + extra_ns, 4, 2);
  return testing::internal::GetCapturedStderr();
}

TEST(QueryMonitor, FreshMonitorIsEmptyAndHealthy) {
  QueryMonitor monitor;
  const QueryStats stats = monitor.stats(0);
  EXPECT_EQ(stats.total_queries, 0u);
  EXPECT_EQ(stats.slow_queries, 0u);
  EXPECT_EQ(stats.error_count, 0u);
  EXPECT_EQ(stats.health, HealthStatus::Healthy);
  EXPECT_EQ(monitor.average_query_ms(), 0.0);
  EXPECT_TRUE(monitor.recent_slow_queries(3).empty());
  // The argument of stats comes back as caller_count.
  EXPECT_EQ(monitor.stats(7).caller_count, 7u);
}

TEST(QueryMonitor, SlowThresholdCountsWholeMilliseconds) {
  QueryMonitor monitor;
  // 99 ms plus 999,999 ns is still short of 100 whole milliseconds, so 100 ms is the first slow
  // duration.
  EXPECT_EQ(record(monitor, "PUT users", 99, 999'999), "");
  EXPECT_EQ(record(monitor, "INSERT INTO users", 100), "\xE2\x9A\xA0\xEF\xB8\x8F  SLOW QUERY (100 ms): INSERT INTO users\n");
  EXPECT_EQ(record(monitor, "SELECT * FROM users", 1234), "\xE2\x9A\xA0\xEF\xB8\x8F  SLOW QUERY (1234 ms): SELECT * FROM users\n");

  EXPECT_EQ(monitor.stats(0).total_queries, 3u);
  EXPECT_EQ(monitor.stats(0).slow_queries, 2u);
  auto slow = monitor.recent_slow_queries(10);
  ASSERT_EQ(slow.size(), 2u);
  EXPECT_EQ(slow[0].query, "SELECT * FROM users");
  EXPECT_EQ(slow[0].duration_ms, 1234u);
  EXPECT_EQ(slow[0].rows_examined, 4u);
  EXPECT_EQ(slow[0].rows_returned, 2u);
  EXPECT_GT(slow[0].timestamp, 0u);
}

TEST(QueryMonitor, HealthFollowsTheSlowRateWithStrictBounds) {
  struct Case {
    int fast;
    int slow;
    HealthStatus expected;
  };
  // The bounds are strict: a slow share above 0.5 is Unhealthy, above 0.2 is Degraded, and
  // anything else is Healthy. So 1 slow of 2 is only Degraded, and 1 of 5 is still Healthy.
  for (const Case c : {Case{1, 1, HealthStatus::Degraded},    // 0.5 exactly
                       Case{1, 2, HealthStatus::Unhealthy},   // 0.67
                       Case{4, 1, HealthStatus::Healthy},     // 0.2 exactly
                       Case{3, 1, HealthStatus::Degraded},    // 0.25
                       Case{5, 0, HealthStatus::Healthy}}) {
    SCOPED_TRACE(std::to_string(c.fast) + " fast, " + std::to_string(c.slow) + " slow");
    QueryMonitor monitor;
    for (int i = 0; i < c.fast; ++i) record(monitor, "fast", 1);
    for (int i = 0; i < c.slow; ++i) record(monitor, "slow", 150);
    EXPECT_EQ(monitor.stats(0).health, c.expected);
  }
  EXPECT_EQ(to_text(HealthStatus::Healthy), "Healthy");
  EXPECT_EQ(to_text(HealthStatus::Degraded), "Degraded");
  EXPECT_EQ(to_text(HealthStatus::Unhealthy), "Unhealthy");
}

TEST(QueryMonitor, AverageCoversFastAndSlowQueries) {
  QueryMonitor monitor;
  record(monitor, "a", 10);
  record(monitor, "b", 30);
  EXPECT_DOUBLE_EQ(monitor.average_query_ms(), 20.0);
  record(monitor, "c", 200);
  // (10 + 30 + 200) / 3 = 80, so slow queries count in the average too.
  EXPECT_DOUBLE_EQ(monitor.average_query_ms(), 80.0);
}

TEST(QueryMonitor, RecentSlowQueriesAreNewestFirst) {
  QueryMonitor monitor;
  for (int i = 1; i <= 5; ++i) record(monitor, fmt::format("q{}", i), 100 + i);
  auto recent = monitor.recent_slow_queries(3);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].query, "q5");
  EXPECT_EQ(recent[1].query, "q4");
  EXPECT_EQ(recent[2].query, "q3");
  EXPECT_TRUE(monitor.recent_slow_queries(0).empty());
}

TEST(QueryMonitor, SlowLogKeepsTheLatestThousandAcrossWrapAround) {
  // A threshold of zero makes even a 0 ms query slow.
  QueryMonitor monitor(0);  // every query is slow
  testing::internal::CaptureStderr();
  for (int i = 1; i <= 2500; ++i) monitor.record_query(fmt::format("q{}", i), 0, 0, 0, 0);
  (void)testing::internal::GetCapturedStderr();

  auto all = monitor.recent_slow_queries(5000);
  ASSERT_EQ(all.size(), QueryMonitor::kSlowLogCapacity);
  EXPECT_EQ(all.front().query, "q2500");
  // 2500 entries in a ring of 1000 keep q1501 to q2500. The loop checks each step down by one
  // across the wrap point.
  EXPECT_EQ(all.back().query, "q1501");
  for (size_t i = 1; i < all.size(); ++i) {
    ASSERT_EQ(all[i].query, fmt::format("q{}", 2500 - i)) << i;
  }
  // slow_queries counts every slow query, not only those the ring still holds.
  EXPECT_EQ(monitor.stats(0).slow_queries, 2500u);
}

}  // namespace
}  // namespace norvane::storage
