// Result tables: rows drawn as box tables for a terminal (box-drawing characters, blue
// borders, bold cyan column names, a bold green "N row(s)" line at the end). Built from
// JSON records (columns: the keys of the first record) or from the fixed listings of
// SHOW TABLES, HISTORY and SHOW DATABASES. Widths count bytes, padding counts
// characters; a cell longer than 30 bytes is cut with "...". Returns text, prints nothing.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvane::cli {

struct TableView {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;  // one text per column
  size_t max_width = 30;                       // cap on what one cell adds to its column's width

  struct TableEntry {
    std::string name;
    std::string type;
    uint64_t rows = 0;
  };
  using HistoryEntry = std::array<std::string, 4>;  // commit id, timestamp, author, message
  struct DatabaseEntry {
    std::string name;
    uint64_t size_bytes = 0;
    std::string created;
  };

  // One row per record that is a JSON object; the columns are the keys of the first
  // record (none when it is not an object); a missing member shows as "NULL".
  static TableView from_records(const std::vector<nlohmann::json>& records);
  // The same one record at a time, for callers that build each record only to show it:
  // the columns from the first record, then each record's row.
  void set_columns_from(const nlohmann::json& first);
  void add_record(const nlohmann::json& record);

  // Rendered tables with the columns Name/Type/Rows, Commit ID/Timestamp/Author/Message
  // and Name/Size/Created.
  static std::string for_tables(const std::vector<TableEntry>& entries);
  static std::string for_history(const std::vector<HistoryEntry>& entries);
  static std::string for_databases(const std::vector<DatabaseEntry>& entries);

  // One border line without colour: `left`, then per column width + 2 "─" with
  // `middle` between columns, then `right`.
  static std::string border(const std::vector<size_t>& widths, std::string_view left, std::string_view middle,
                            std::string_view right);
  // One table line without its newline. With `header` set the cells are column names,
  // drawn bold cyan and never cut.
  static std::string render_row(const std::vector<std::string>& cells, const std::vector<size_t>& widths,
                                bool header);
};

// The whole table, or "No data." when it has no columns.
std::string render_table(const TableView& view);

// The text of one cell: NULL, true/false, numbers as the JSON writer writes them, texts
// unquoted, arrays as "[a, b]", objects as "{...}".
std::string cell_text(const nlohmann::json& value);

}  // namespace norvane::cli
