#include "cli/table_view.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/json_writer.h"
#include "util/large_buffer.h"

namespace norvane::cli {
namespace {

constexpr std::string_view kBlue = "\x1b[34m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kVertical = "\u2502";
constexpr std::string_view kHorizontal = "\u2500";

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters of UTF-8 text: every byte that does not continue a character.
size_t character_count(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation_byte(c); }));
}

void pad_to(std::string& out, size_t characters, size_t width) {
  if (characters < width) out.append(width - characters, ' ');
}

// A data cell cut to `width` bytes with "...", never inside a character.
std::string fitted(const std::string& cell, size_t width) {
  if (cell.find("\x1b[") != std::string::npos || cell.size() <= width) return cell;
  size_t keep = width >= 3 ? width - 3 : 0;
  while (keep > 0 && is_continuation_byte(cell[keep])) --keep;
  return cell.substr(0, keep) + "...";
}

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

}  // namespace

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
  std::stable_sort(columns.begin(), columns.end());
}

void TableView::add_record(const nlohmann::json& record) {
  if (columns.empty() || !record.is_object()) return;
  std::vector<std::string> row;
  row.reserve(columns.size());
  for (const auto& column : columns) {
    const auto member = record.find(column);
    row.push_back(member == record.end() ? std::string("NULL") : cell_text(*member));
  }
  rows.push_back(std::move(row));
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
    for (size_t n = 0; n < widths[i] + 2; ++n) out += kHorizontal;
  }
  out += right;
  return out;
}

std::string TableView::render_row(const std::vector<std::string>& cells, const std::vector<size_t>& widths,
                                  bool header) {
  std::string out;
  for (size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
    out += kBlue;
    out += kVertical;
    out += kReset;
    out += ' ';
    if (header) {
      out += kBold;
      out += kCyan;
      out += cells[i];
      out += kReset;
      pad_to(out, character_count(cells[i]), widths[i]);
    } else {
      const std::string text = fitted(cells[i], widths[i]);
      out += text;
      pad_to(out, character_count(text), widths[i]);
    }
    out += ' ';
  }
  out += kBlue;
  out += kVertical;
  out += kReset;
  return out;
}

std::string render_table(const TableView& view) {
  if (view.columns.empty()) return "No data.";
  std::vector<size_t> widths;
  widths.reserve(view.columns.size());
  for (const auto& column : view.columns) widths.push_back(column.size());
  for (const auto& row : view.rows) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], std::min(view.max_width, row[i].size()));
    }
  }
  // A data line holds, per cell, the coloured bar, two blanks and the padded text, then the
  // closing bar; sizing the answer once spares a large table its copies while it grows.
  size_t line = kBlue.size() + kVertical.size() + kReset.size() + 1;
  for (const size_t w : widths) line += kBlue.size() + kVertical.size() + kReset.size() + w + 2;
  std::string out;
  util::reserve_more(out, (view.rows.size() + 4) * line + 64);
  append_border(out, widths, "\u250c", "\u252c", "\u2510");
  out += TableView::render_row(view.columns, widths, true);
  out += '\n';
  append_border(out, widths, "\u251c", "\u253c", "\u2524");
  for (const auto& row : view.rows) {
    out += TableView::render_row(row, widths, false);
    out += '\n';
  }
  append_border(out, widths, "\u2514", "\u2534", "\u2518");
  out += kBold;
  out += kGreen;
  out += std::to_string(view.rows.size());
  out += " row(s)";
  out += kReset;
  return out;
}

}  // namespace norvane::cli
