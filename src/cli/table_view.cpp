/*
 * Draws result rows as coloured box tables. TableView keeps a string per cell, while CellTable
 * keeps all cells in one buffer with end offsets. render_table and append_table size each column
 * as the larger of the column name's bytes and each cell's bytes, capped at 30. Both reserve the
 * answer and then call append_framed, which writes the top border, the header line, a separator,
 * the data lines from append_line, the bottom border and the row count. Cell texts come from
 * cell_text for parsed JSON values or from append_cell_text for compact JSON text.
 */
#include "cli/table_view.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/large_buffer.h"

namespace norvane::cli {
namespace {

constexpr std::string_view kBlue = "\x1b[34m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kVertical = "\u2502";
constexpr std::string_view kHorizontal = "\u2500";

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters of UTF-8 text: every byte that does not continue a character.
size_t character_count(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation_byte(c); }));
}

// Below 1024 the exact count is shown; above it two decimals, so 1536 gives "1.50 KB".
std::string size_text(uint64_t bytes) {
  constexpr uint64_t kKib = 1024;
  constexpr uint64_t kMib = kKib * 1024;
  constexpr uint64_t kGib = kMib * 1024;
  const auto value = static_cast<double>(bytes);
  if (bytes < kKib) return fmt::format("{} B", bytes);
  if (bytes < kMib) return fmt::format("{:.2f} KB", value / static_cast<double>(kKib));
  if (bytes < kGib) return fmt::format("{:.2f} MB", value / static_cast<double>(kMib));
  return fmt::format("{:.2f} GB", value / static_cast<double>(kGib));
}

void append_border(std::string& out, const std::vector<size_t>& widths, std::string_view left,
                   std::string_view middle, std::string_view right) {
  out += kBlue;
  out += TableView::border(widths, left, middle, right);
  out += kReset;
  out += '\n';
}

// A data cell cut to `width` bytes, never inside a character; `cut` asks for "..." after it.
struct Fitted {
  std::string_view text;
  bool cut = false;
};
// A cell holding an escape sequence is never cut, so it can run past its width. For a 40-byte
// ASCII cell at width 30, keep is 27 and "..." brings it to 30 characters. Stepping back over
// continuation bytes makes the cut land on a character start.
Fitted fitted(std::string_view cell, size_t width) {
  if (cell.size() <= width || cell.find("\x1b[") != std::string_view::npos) return {cell, false};
  size_t keep = width >= 3 ? width - 3 : 0;
  while (keep > 0 && is_continuation_byte(cell[keep])) --keep;
  return {cell.substr(0, keep), true};
}

// The blue bar before each cell (with the blank after it) and at the end of a line, and
// the start of a column name, each appended as one piece.
constexpr std::string_view kCellStart = "\x1b[34m\u2502\x1b[0m ";
constexpr std::string_view kLineEnd = "\x1b[34m\u2502\x1b[0m";
constexpr std::string_view kNameStart = "\x1b[1m\x1b[36m";

// One table line without its newline: `count` cells, the i-th given by `cell(i)`.
template <class Cell>
void append_line(std::string& out, size_t count, const Cell& cell, const std::vector<size_t>& widths, bool header) {
  for (size_t i = 0; i < count; ++i) {
    const std::string_view text = cell(i);
    out += kCellStart;
    // Padding is computed from characters, while widths were measured in bytes.
    size_t shown = 0;  // characters
    if (header) {
      out += kNameStart;
      out += text;
      out += kReset;
      shown = character_count(text);
    } else {
      const Fitted fit = fitted(text, widths[i]);
      out += fit.text;
      if (fit.cut) out += "...";
      shown = character_count(fit.text) + (fit.cut ? 3 : 0);
    }
    // The padding to the column's width and the blank after the cell.
    out.append(shown < widths[i] ? widths[i] - shown + 1 : 1, ' ');
  }
  out += kLineEnd;
}

// Room for a table of `rows` lines: a data line holds, per cell, the coloured bar, two
// blanks and the padded text, then the closing bar; sizing the answer once spares a
// large table its copies while it grows.
void reserve_table(std::string& out, const std::vector<size_t>& widths, size_t rows) {
  // Each cell adds the coloured bar, two blanks and its width. Four more lines cover the borders
  // and header, and 64 bytes cover the row count line.
  size_t line = kBlue.size() + kVertical.size() + kReset.size() + 1;
  for (const size_t w : widths) line += kBlue.size() + kVertical.size() + kReset.size() + w + 2;
  util::reserve_more(out, (rows + 4) * line + 64);
}

// The frame around the data lines, which `rows_lines` appends.
template <class Lines>
void append_framed(std::string& out, const std::vector<std::string>& columns, const std::vector<size_t>& widths,
                   size_t rows, const Lines& rows_lines) {
  append_border(out, widths, "\u250c", "\u252c", "\u2510");
  append_line(out, std::min(columns.size(), widths.size()), [&](size_t i) { return std::string_view(columns[i]); },
              widths, true);
  out += '\n';
  append_border(out, widths, "\u251c", "\u253c", "\u2524");
  rows_lines();
  append_border(out, widths, "\u2514", "\u2534", "\u2518");
  out += kBold;
  out += kGreen;
  out += fmt::format_int(rows).str();
  out += " row(s)";
  out += kReset;
}

}  // namespace

// Arrays recurse, so nested objects show inside them, as in [1, {...}]. Strings come out unquoted.
std::string cell_text(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "NULL";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::string: return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        out += cell_text(element);
      }
      out += ']';
      return out;
    }
    case nlohmann::json::value_t::object: return "{...}";
    default: return util::to_json_text(value);  // numbers
  }
}

// Without records there are no columns, which renders as "No data.".
TableView TableView::from_records(const std::vector<nlohmann::json>& records) {
  TableView view;
  if (records.empty()) return view;
  view.set_columns_from(records.front());
  for (const auto& record : records) view.add_record(record);
  return view;
}

void TableView::set_columns_from(const nlohmann::json& first) {
  columns.clear();
  if (!first.is_object()) return;
  for (const auto& member : first.items()) columns.push_back(member.key());
  // Columns are sorted by key, so the column order does not depend on the first record's member
  // order.
  std::stable_sort(columns.begin(), columns.end());
}

void TableView::add_record(const nlohmann::json& record) {
  // A record that arrives while there are no columns adds no row.
  if (columns.empty() || !record.is_object()) return;
  std::vector<std::string> row;
  row.reserve(columns.size());
  for (const auto& column : columns) {
    const auto member = record.find(column);
    row.push_back(member == record.end() ? std::string("NULL") : cell_text(*member));
  }
  rows.push_back(std::move(row));
}

// Unlike TableView, the columns keep the record's key order. columns_set also turns true for a
// non-object first record, which then leaves the table without columns or rows.
void CellTable::add_record(const nlohmann::json& record, bool& columns_set) {
  if (!columns_set) {
    if (record.is_object()) {
      for (const auto& member : record.items()) columns.push_back(member.key());
    }
    columns_set = true;
  }
  if (columns.empty() || !record.is_object()) return;
  for (const auto& column : columns) {
    const auto member = record.find(column);
    add_cell(member == record.end() ? std::string("NULL") : cell_text(*member));
  }
}

std::string TableView::for_tables(const std::vector<TableEntry>& entries) {
  TableView view{{"Name", "Type", "Rows"}, {}, 30};
  for (const auto& entry : entries) view.rows.push_back({entry.name, entry.type, std::to_string(entry.rows)});
  return render_table(view);
}

std::string TableView::for_history(const std::vector<HistoryEntry>& entries) {
  TableView view{{"Commit ID", "Timestamp", "Author", "Message"}, {}, 30};
  for (const auto& entry : entries) view.rows.emplace_back(entry.begin(), entry.end());
  return render_table(view);
}

std::string TableView::for_databases(const std::vector<DatabaseEntry>& entries) {
  TableView view{{"Name", "Size", "Created"}, {}, 30};
  for (const auto& entry : entries) view.rows.push_back({entry.name, size_text(entry.size_bytes), entry.created});
  return render_table(view);
}

std::string TableView::border(const std::vector<size_t>& widths, std::string_view left, std::string_view middle,
                              std::string_view right) {
  std::string out(left);
  for (size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) out += middle;
    // Width + 2 leaves room for the blank on each side of a cell.
    for (size_t n = 0; n < widths[i] + 2; ++n) out += kHorizontal;
  }
  out += right;
  return out;
}

std::string TableView::render_row(const std::vector<std::string>& cells, const std::vector<size_t>& widths,
                                  bool header) {
  std::string out;
  append_line(out, std::min(cells.size(), widths.size()), [&](size_t i) { return std::string_view(cells[i]); }, widths,
              header);
  return out;
}

// Column names are never capped: "name" with cells "Alice" and a 50-byte text gives width 30, but
// a 40-byte name gives 40.
std::string render_table(const TableView& view) {
  if (view.columns.empty()) return "No data.";
  std::vector<size_t> widths;
  widths.reserve(view.columns.size());
  for (const auto& column : view.columns) widths.push_back(column.size());
  for (const auto& row : view.rows) {
    // A row with fewer cells than columns widens and draws only the cells it has.
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], std::min(view.max_width, row[i].size()));
    }
  }
  std::string out;
  reserve_table(out, widths, view.rows.size());
  append_framed(out, view.columns, widths, view.rows.size(), [&] {
    for (const auto& row : view.rows) {
      append_line(out, std::min(row.size(), widths.size()), [&](size_t i) { return std::string_view(row[i]); }, widths,
                  false);
      out += '\n';
    }
  });
  return out;
}

void append_table(std::string& out, const CellTable& table) {
  if (table.columns.empty()) {
    out += "No data.";
    return;
  }
  constexpr size_t kMaxWidth = 30;
  const size_t columns = table.columns.size();
  const size_t rows = table.row_count();
  std::vector<size_t> widths;
  widths.reserve(columns);
  for (const auto& column : table.columns) widths.push_back(column.size());
  for (size_t r = 0; r < rows; ++r) {
    // row_count rounds down, so cells of an unfinished last row are not drawn.
    for (size_t i = 0; i < columns; ++i) widths[i] = std::max(widths[i], std::min(kMaxWidth, table.cell(r, i).size()));
  }
  reserve_table(out, widths, rows);
  append_framed(out, table.columns, widths, rows, [&] {
    for (size_t r = 0; r < rows; ++r) {
      append_line(out, columns, [&](size_t i) { return table.cell(r, i); }, widths, false);
      out += '\n';
    }
  });
}

// Dispatches on the first byte of compact JSON text. Empty text appends nothing.
void append_cell_text(std::string& out, std::string_view value_text) {
  if (value_text.empty()) return;
  switch (value_text.front()) {
    case 'n': out += "NULL"; return;
    case 't': out += "true"; return;
    case 'f': out += "false"; return;
    case '{': out += "{...}"; return;
    // A string without a backslash has no escapes, so dropping its first and last byte, the
    // quotes, gives its text.
    case '"':
      if (value_text.find('\\') == std::string_view::npos) {
        out += value_text.substr(1, value_text.size() - 2);
        return;
      }
      break;
    case '[': break;
    // A number's text is already what cell_text would write.
    default: out += value_text; return;  // a number, already in the writer's form
  }
  // Escaped texts and arrays are rare in a cell: read them and show the value.
  auto value = util::parse_json(value_text);
  // Text that fails to parse is appended as given.
  out += value ? cell_text(*value) : std::string(value_text);
}

}  // namespace norvane::cli
