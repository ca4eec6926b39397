/*
 * Collects query timings under two reader-writer locks. record_query updates the counters under
 * the counter lock and releases it. Only for a slow query does it then build an entry and store it
 * in the ring under the log lock. stats and average_query_ms read the counters, and
 * recent_slow_queries reads the ring newest first.
 */
#include "storage/monitor/query_monitor.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "util/clock.h"

namespace norvane::storage {
namespace {

HealthStatus health_for(const double error_rate, const double slow_rate) {
  // Unhealthy is tested first so the stricter level wins: 30 slow of 100 queries (0.3) is
  // Degraded, and 60 of 100 is Unhealthy.
  if (error_rate > 0.1 || slow_rate > 0.5) return HealthStatus::Unhealthy;
  if (error_rate > 0.05 || slow_rate > 0.2) return HealthStatus::Degraded;
  return HealthStatus::Healthy;
}

void announce_slow_query(uint64_t duration_ms, const std::string& label) {
  std::string line = "\xE2\x9A\xA0\xEF\xB8\x8F  SLOW QUERY (" + std::to_string(duration_ms) + " ms): " + label + "\n";
  // The notice is best effort: nothing depends on it reaching the stream.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fflush(stderr);
}

}  // namespace

std::string_view to_text(HealthStatus status) {
  switch (status) {
    case HealthStatus::Healthy: return "Healthy";
    case HealthStatus::Degraded: return "Degraded";
    case HealthStatus::Unhealthy: return "Unhealthy";
  }
  // Reached only for a value outside the three levels.
  return "Unhealthy";
}

QueryMonitor::QueryMonitor(uint64_t slow_threshold_ms)
    : slow_threshold_ms_(slow_threshold_ms), started_nanos_(util::monotonic_nanos()) {
  // Reserved once at full capacity, so filling the ring never reallocates.
  slow_log_.reserve(kSlowLogCapacity);
}

void QueryMonitor::record_query(std::string label, uint64_t seconds, uint32_t nanos, uint64_t rows_examined,
                                uint64_t rows_returned) {
  // Whole milliseconds, truncated: 1 s and 250,000,000 ns give 1250, while 99.9 ms gives 99, below
  // the default threshold of 100.
  const uint64_t duration_ms = seconds * 1000 + nanos / 1'000'000;
  {
    std::unique_lock guard(counters_lock_);
    counters_.total_queries += 1;
    counters_.total_seconds += static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
    // A fast query returns here, having taken only the counter lock.
    if (duration_ms < slow_threshold_ms_) return;
    counters_.slow_queries += 1;
  }
  const int64_t now = util::unix_seconds();
  SlowQuery entry{std::move(label), duration_ms, rows_examined, rows_returned,
                  now < 0 ? 0 : static_cast<uint64_t>(now)};

  std::unique_lock guard(slow_log_lock_);
  // Announced under the log's lock so concurrent notices keep the log's order.
  announce_slow_query(entry.duration_ms, entry.query);
  if (slow_log_.size() < kSlowLogCapacity) {
    slow_log_.push_back(std::move(entry));
  } else {
    // Once the ring is full, the oldest entry is overwritten and the oldest position moves on,
    // wrapping from 999 to 0.
    slow_log_[slow_log_oldest_] = std::move(entry);
    slow_log_oldest_ = (slow_log_oldest_ + 1) % kSlowLogCapacity;
  }
}

QueryStats QueryMonitor::stats(uint64_t caller_count) const {
  std::shared_lock guard(counters_lock_);
  double error_rate = 0.0;
  double slow_rate = 0.0;
  if (counters_.total_queries != 0) {
    const auto total = static_cast<double>(counters_.total_queries);
    error_rate = static_cast<double>(counters_.error_count) / total;
    slow_rate = static_cast<double>(counters_.slow_queries) / total;
  }
  // Uptime comes from the monotonic clock, in whole seconds, truncated.
  const int64_t elapsed = util::monotonic_nanos() - started_nanos_;
  return QueryStats{
      elapsed < 0 ? 0 : static_cast<uint64_t>(elapsed / 1'000'000'000),
      counters_.total_queries,
      counters_.slow_queries,
      caller_count,
      counters_.error_count,
      health_for(error_rate, slow_rate),
  };
}

std::vector<SlowQuery> QueryMonitor::recent_slow_queries(size_t n) const {
  std::shared_lock guard(slow_log_lock_);
  const size_t size = slow_log_.size();
  const size_t count = std::min(n, size);
  std::vector<SlowQuery> out;
  out.reserve(count);
  // Position of the newest entry: just before the oldest once the ring has wrapped.
  const size_t newest = (slow_log_oldest_ + size - 1) % (size == 0 ? 1 : size);
  for (size_t i = 0; i < count; ++i) out.push_back(slow_log_[(newest + size - i) % size]);
  return out;
}

double QueryMonitor::average_query_ms() const {
  std::shared_lock guard(counters_lock_);
  if (counters_.total_queries == 0) return 0.0;
  // Example: two queries totalling 0.3 s average 150 ms.
  return counters_.total_seconds / static_cast<double>(counters_.total_queries) * 1000.0;
}

}  // namespace norvane::storage
