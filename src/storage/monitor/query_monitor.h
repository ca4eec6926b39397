// QueryMonitor: the query statistics of one database. Counts recorded queries and their
// total duration, keeps the 1000 most recent slow queries (announcing each on standard
// error), and derives a health level from the slow and error rates. Nothing is persisted.
//
// Thread-safe: one reader-writer lock for the counters and one for the slow-query log;
// never both at once.
#pragma once
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::storage {

enum class HealthStatus : uint8_t { Healthy = 0, Degraded = 1, Unhealthy = 2 };

// "Healthy", "Degraded" or "Unhealthy".
std::string_view to_text(HealthStatus status);

struct SlowQuery {
  std::string query;
  uint64_t duration_ms = 0;
  uint64_t rows_examined = 0;
  uint64_t rows_returned = 0;
  uint64_t timestamp = 0;  // Unix seconds when recorded

  bool operator==(const SlowQuery&) const = default;
};

struct QueryStats {
  uint64_t uptime_secs = 0;
  uint64_t total_queries = 0;
  uint64_t slow_queries = 0;
  uint64_t caller_count = 0;  // the value passed to stats(), returned unchanged
  uint64_t error_count = 0;
  HealthStatus health = HealthStatus::Healthy;
};

class QueryMonitor {
 public:
  static constexpr uint64_t kDefaultSlowThresholdMs = 100;
  static constexpr size_t kSlowLogCapacity = 1000;

  explicit QueryMonitor(uint64_t slow_threshold_ms = kDefaultSlowThresholdMs);
  QueryMonitor(const QueryMonitor&) = delete;
  QueryMonitor& operator=(const QueryMonitor&) = delete;

  // Records one query that took `seconds` + `nanos` nanoseconds. A query of at least the
  // threshold (in whole milliseconds) is logged as slow and announced on standard error.
  void record_query(std::string label, uint64_t seconds, uint32_t nanos, uint64_t rows_examined,
                    uint64_t rows_returned);
  QueryStats stats(uint64_t caller_count) const;
  // Up to `n` slow queries, newest first.
  std::vector<SlowQuery> recent_slow_queries(size_t n) const;
  // Mean duration of every recorded query in milliseconds; 0.0 before the first.
  double average_query_ms() const;

  uint64_t slow_threshold_ms() const { return slow_threshold_ms_; }

 private:
  struct Counters {
    uint64_t total_queries = 0;
    double total_seconds = 0.0;
    uint64_t slow_queries = 0;
    uint64_t error_count = 0;  // nothing counts failed queries yet; still part of the health rule
  };

  const uint64_t slow_threshold_ms_;
  const int64_t started_nanos_;
  mutable std::shared_mutex counters_lock_;
  Counters counters_;
  mutable std::shared_mutex slow_log_lock_;
  // Ring of at most kSlowLogCapacity entries, reserved once; `slow_log_oldest_` is the
  // position of the oldest entry once the ring is full.
  std::vector<SlowQuery> slow_log_;
  size_t slow_log_oldest_ = 0;
};

}  // namespace norvane::storage
