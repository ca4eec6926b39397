// Catalogue: the set of table names, the per-table id counters and the per-table live
// row counts of a database, and the binary encoding of each as a row of "_sys_metadata"
// ("tables": count + names; "auto_ids": count + (name, u64); "row_counts": count +
// (name, i64)). Also `DatabaseStats`, the summary the statement language shows.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "io/page_size.h"
#include "storage/db_error.h"

namespace norvane::storage {

inline constexpr std::string_view kTablesRow = "tables";
inline constexpr std::string_view kAutoIdsRow = "auto_ids";
inline constexpr std::string_view kRowCountsRow = "row_counts";
inline constexpr std::string_view kConstraintsRow = "constraints";
inline constexpr std::string_view kIndexesRow = "__indexes";

using TableSet = std::set<std::string, std::less<>>;
using AutoIdMap = std::map<std::string, uint64_t, std::less<>>;
using RowCountMap = std::map<std::string, int64_t, std::less<>>;

struct Catalogue {
  TableSet tables;
  AutoIdMap auto_ids;
  RowCountMap row_counts;
};

struct DatabaseStats {
  uint64_t table_count = 0;
  uint64_t total_records = 0;
  uint64_t file_size = 0;
  uint64_t page_size = io::kPageSize;

  bool operator==(const DatabaseStats&) const = default;
};

std::string encode_table_set(const TableSet& tables);
std::string encode_auto_ids(const AutoIdMap& auto_ids);
std::string encode_row_counts(const RowCountMap& row_counts);

// Decoders return the binary decoder's error text on failure.
std::expected<TableSet, std::string> decode_table_set(std::string_view bytes);
std::expected<AutoIdMap, std::string> decode_auto_ids(std::string_view bytes);
std::expected<RowCountMap, std::string> decode_row_counts(std::string_view bytes);

// The number after the last "_" of a generated id ("orders_42" -> 42): digits with an
// optional leading "+", no overflow; nullopt for any other suffix or no underscore.
std::optional<uint64_t> generated_id_number(std::string_view id);

}  // namespace norvane::storage
