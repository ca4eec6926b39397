/*
 * Checks how memory_report sums up a RamStore and how format_memory prints byte counts. The report
 * carries the running size estimate and its printed form, table and record counts, a per-table
 * breakdown, the memory limit and the WAL fields. The expected constants are worked out by hand.
 */
#include "storage/ram/ram_memory_report.h"

#include <gtest/gtest.h>

#include "storage/ram/ram_store.h"

namespace norvane::storage {
namespace {

using nlohmann::json;

TEST(RamMemoryReport, FormatsInBinaryUnits) {
  // Below 1024 the count prints as plain bytes, KB takes one decimal, and MB and GB take two. GB
  // is the largest unit, so 5 TiB prints as 5120.00 GB, and 1048575 rounds up to 1024.0 KB instead
  // of switching to MB.
  const std::pair<uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {544, "544 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.00 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {5ULL << 40, "5120.00 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_memory(bytes), text) << bytes;
}

TEST(RamMemoryReport, NewStore) {
  RamStore store("s", 1 << 20);
  const MemoryReport report = memory_report(store);
  EXPECT_EQ(report.estimated_bytes, 544u);
  EXPECT_EQ(report.formatted, "544 B");
  EXPECT_EQ(report.table_count, 0u);
  EXPECT_EQ(report.record_count, 0u);
  EXPECT_TRUE(report.tables.empty());
  EXPECT_EQ(report.memory_limit, 1u << 20);
  EXPECT_FALSE(report.wal_enabled);
  EXPECT_EQ(report.wal_next_lsn, 0u);
}

TEST(RamMemoryReport, CountsTablesRowsAndBytes) {
  RamStore store("s", 1 << 20);
  ASSERT_TRUE(store.create_table("empty").has_value());
  ASSERT_TRUE(store.insert("t", json{{"a", 1}}).has_value());  // {"_id":"t_1","a":1}: 19 bytes
  ASSERT_TRUE(store.insert("t", json{{"a", 2}}).has_value());
  store.set_memory_limit(std::nullopt);
  MemoryReport report = memory_report(store);
  // Sorted by name so the indexes below don't depend on the order in which the report lists
  // tables.
  std::ranges::sort(report.tables, {}, &TableMemory::name);
  ASSERT_EQ(report.tables.size(), 2u);
  EXPECT_EQ(report.tables[0].name, "empty");
  EXPECT_EQ(report.tables[0].bytes, 72u);
  EXPECT_EQ(report.tables[1].rows, 2u);
  // Each row costs key "t_1" (3) + stored text (19) + 48, plus its order entry 3 + 24, so 72 + 2 *
  // 97 = 266, and 544 + 72 + 266 = 882.
  const uint64_t t_bytes = 72 + 2 * ((3 + 19 + 48) + (3 + 24));
  EXPECT_EQ(report.tables[1].bytes, t_bytes);
  EXPECT_EQ(report.table_count, 2u);
  EXPECT_EQ(report.record_count, 2u);
  EXPECT_EQ(report.estimated_bytes, 544 + 72 + t_bytes);
  EXPECT_EQ(report.formatted, "882 B");
  EXPECT_FALSE(report.memory_limit.has_value());
}

}  // namespace
}  // namespace norvane::storage
