// The scan planner: chooses between reading a whole table and using a secondary index by
// estimated cost. Only table statistics' row counts are consulted. The table query asks
// it with no statistics and no candidates, so its plan is always a table scan.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::storage {

struct TableStatistics {
  uint64_t row_count = 0;
};
using TableStatisticsMap = std::map<std::string, TableStatistics, std::less<>>;

struct ScanPlan {
  enum class Kind { TableScan, IndexScan };
  Kind kind = Kind::TableScan;
  std::string table;
  std::string index;  // IndexScan only
  std::optional<std::string> filter;
  double estimated_rows = 0.0;  // TableScan only
  double cost = 0.0;            // IndexScan only

  // What the plan is expected to cost: its rows for a table scan, its cost for an index scan.
  double current_cost() const { return kind == Kind::TableScan ? estimated_rows : cost; }

  static ScanPlan table_scan(const TableStatisticsMap& statistics, std::string_view table,
                             const std::vector<std::string>& candidate_indexes,
                             const std::optional<std::string>& filter);
};

// 100.0 without statistics for the table; else s * rows * 0.5 + log2(rows), with s = 0.1
// when a filter is given and 1.0 when not.
double estimate_scan_cost(const TableStatisticsMap& statistics, std::string_view table,
                          const std::optional<std::string>& filter);

// A duration as the timeout message writes it: "2s", "1.5s", "250ms", "1.5ms", "3µs", "0ns".
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace norvane::storage
