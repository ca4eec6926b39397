// The memory report of a RAM store (built on demand): the running estimate of the bytes
// in use, raw and human-readable, the limit, per-table rows and bytes, uptime and the
// state of the store's log. `norvane_memory_usage` renders it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvane::storage {

class RamStore;

struct TableMemory {
  std::string name;
  uint64_t rows = 0;
  uint64_t bytes = 0;  // the table's share of the estimate
};

struct MemoryReport {
  std::optional<uint64_t> memory_limit;
  std::string formatted;
  std::vector<TableMemory> tables;
  uint64_t table_count = 0;
  uint64_t record_count = 0;
  uint64_t estimated_bytes = 0;
  uint64_t uptime_seconds = 0;
  uint64_t wal_next_lsn = 0;
  bool wal_enabled = false;
};

// "544 B", "1.5 KB", "1.00 MB", "1.00 GB" (binary units, rounded to nearest).
std::string format_memory(uint64_t bytes);

MemoryReport memory_report(const RamStore& store);

}  // namespace norvane::storage
