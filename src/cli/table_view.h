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

// Cells gathered row after row in one text, for answers too large for a string per cell
// (a table's cells and drawing cost about as much as reading its rows). A cell is written
// straight into `text()` and closed with `end_cell`; a row holds one cell per column.
class CellTable {
 public:
  std::vector<std::string> columns;

  std::string& text() { return text_; }
  void end_cell() { ends_.push_back(text_.size()); }
  void add_cell(std::string_view cell) {
    text_.append(cell);
    end_cell();
  }
  size_t row_count() const { return columns.empty() ? 0 : ends_.size() / columns.size(); }
  std::string_view cell(size_t row, size_t column) const {
    const size_t at = row * columns.size() + column;
    const size_t begin = at == 0 ? 0 : ends_[at - 1];
    return std::string_view(text_).substr(begin, ends_[at] - begin);
  }
  // The row of a parsed record, as TableView::add_record shows it: while `columns_set` is
  // false the record's keys become the columns (none when it is not an object); a record
  // that is not an object adds no row; a missing member shows as "NULL".
  void add_record(const nlohmann::json& record, bool& columns_set);
  // Empties the table and keeps its memory for the next one.
  void clear() {
    columns.clear();
    text_.clear();
    ends_.clear();
  }
  size_t held() const { return text_.capacity() + ends_.capacity() * sizeof(size_t); }

 private:
  std::string text_;
  std::vector<size_t> ends_;
};

// The whole table, or "No data." when it has no columns.
std::string render_table(const TableView& view);
// The same table drawn from gathered cells (with the cap of 30 bytes a cell), appended.
void append_table(std::string& out, const CellTable& table);

// The cell text of a value given as the JSON writer's compact text of it, appended: the
// same text `cell_text` gives for the value.
void append_cell_text(std::string& out, std::string_view value_text);

// The text of one cell: NULL, true/false, numbers as the JSON writer writes them, texts
// unquoted, arrays as "[a, b]", objects as "{...}".
std::string cell_text(const nlohmann::json& value);

}  // namespace norvane::cli
