/*
 * Chooses between a table scan and an index scan from a table's row count. It also formats
 * durations for timeout messages. A table scan is priced by its estimated rows and an index scan
 * by estimate_scan_cost. An index is used only when strictly cheaper.
 */
#include "storage/database/scan_plan.h"

#include <cmath>

namespace norvane::storage {

namespace {

constexpr double kDefaultEstimatedRows = 1000.0;
constexpr double kDefaultIndexCost = 100.0;

// `whole` units and `fraction` parts of `unit`, fraction digits trimmed of trailing zeros.
std::string decimal_with_unit(uint64_t total, uint64_t unit, std::string_view suffix, int digits) {
  std::string out = std::to_string(total / unit);
  uint64_t fraction = total % unit;
  if (fraction != 0) {
    std::string frac = std::to_string(fraction);
    // Left-pads the fraction to `digits` places before trimming. For example, 1,000,000,050 ns has
    // fraction 50, which pads to "000000050" and prints as "1.00000005s".
    frac.insert(0, static_cast<size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += suffix;
  return out;
}

}  // namespace

ScanPlan ScanPlan::table_scan(const TableStatisticsMap& statistics, std::string_view table,
                              const std::vector<std::string>& candidate_indexes,
                              const std::optional<std::string>& filter) {
  // Without statistics the table is assumed to hold 1000 rows. A filter halves the rows only when
  // statistics exist.
  double rows = kDefaultEstimatedRows;
  if (auto it = statistics.find(table); it != statistics.end()) {
    rows = static_cast<double>(it->second.row_count);
    if (filter) rows /= 2.0;
  }
  ScanPlan plan;
  plan.table = std::string(table);
  plan.filter = filter;
  plan.estimated_rows = rows;
  for (const auto& candidate : candidate_indexes) {
    // The cost does not depend on the candidate, so the first candidate that beats the table scan
    // is kept. Later ones only tie and never replace it.
    const double cost = estimate_scan_cost(statistics, table, filter);
    // For example, 1000 rows with a filter give a table scan of 500. An index costs 0.1*1000*0.5 +
    // log2(1000), about 60, so the index wins. Without statistics, 1000 against 100 also picks an
    // index.
    if (plan.current_cost() > cost) {
      plan.kind = Kind::IndexScan;
      plan.index = candidate;
      plan.estimated_rows = 0.0;
      plan.cost = cost;
    }
  }
  return plan;
}

double estimate_scan_cost(const TableStatisticsMap& statistics, std::string_view table,
                          const std::optional<std::string>& filter) {
  auto it = statistics.find(table);
  if (it == statistics.end()) return kDefaultIndexCost;
  const double rows = static_cast<double>(it->second.row_count);
  const double selectivity = filter ? 0.1 : 1.0;
  return selectivity * rows * 0.5 + std::log2(rows);
}

std::string duration_text(std::chrono::nanoseconds duration) {
  // Negative durations print as "0ns".
  const uint64_t ns = duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
  if (ns >= 1'000'000'000) return decimal_with_unit(ns, 1'000'000'000, "s", 9);
  if (ns >= 1'000'000) return decimal_with_unit(ns, 1'000'000, "ms", 6);
  if (ns >= 1'000) return decimal_with_unit(ns, 1'000, "µs", 3);
  return std::to_string(ns) + "ns";
}

}  // namespace norvane::storage
