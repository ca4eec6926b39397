/*
 * Builds a RAM store's memory report by copying its limit, per-table figures, running estimate,
 * uptime and log state into a MemoryReport, and formats byte counts as binary-unit text.
 */
#include "storage/ram/ram_memory_report.h"

#include <fmt/format.h>

#include "storage/ram/ram_store.h"

namespace norvane::storage {

std::string format_memory(uint64_t bytes) {
  constexpr uint64_t kKib = 1024;
  constexpr uint64_t kMib = kKib * 1024;
  constexpr uint64_t kGib = kMib * 1024;
  const auto value = static_cast<double>(bytes);
  // Each unit applies below the next power of 1024. For example, 1536 bytes is not below 1024 but
  // is below 1 MiB, so it prints 1536/1024 as "1.5 KB".
  if (bytes < kKib) return fmt::format("{} B", bytes);
  if (bytes < kMib) return fmt::format("{:.1f} KB", value / static_cast<double>(kKib));
  if (bytes < kGib) return fmt::format("{:.2f} MB", value / static_cast<double>(kMib));
  return fmt::format("{:.2f} GB", value / static_cast<double>(kGib));
}

MemoryReport memory_report(const RamStore& store) {
  MemoryReport report;
  report.memory_limit = store.memory_limit();
  report.tables.reserve(store.tables().size());
  for (const auto& [name, table] : store.tables()) {
    report.tables.push_back({name, table.row_count(), table.memory_bytes()});
    // record_count is the sum of the per-table row counts gathered in this same pass.
    report.record_count += table.row_count();
  }
  report.table_count = store.tables().size();
  report.estimated_bytes = store.estimate_memory();
  report.formatted = format_memory(report.estimated_bytes);
  report.uptime_seconds = store.uptime_seconds();
  const std::optional<uint64_t> next_lsn = store.wal_next_lsn();
  report.wal_enabled = next_lsn.has_value();
  report.wal_next_lsn = next_lsn.value_or(0);
  return report;
}

}  // namespace norvane::storage
