/*
 * Checks render_table on TableView::from_records: the exact coloured bytes of one record, and,
 * with colour sequences stripped, the layout rules. Columns come from the first record, missing
 * members show NULL, non-object records are skipped, cells are cut at 30 bytes with "...", and
 * long names widen a column. Widths are measured in bytes while padding counts characters. Also
 * checks cell_text for each JSON kind, the fixed table, history and database listings, and the
 * byte-size units.
 */
#include "cli/table_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::cli {
namespace {

using nlohmann::json;

// The table with its colour sequences (ESC "[" digits "m") taken out.
std::string without_colours(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Skips from ESC "[" through the next 'm'. The loop's ++i then steps past the 'm'. An ESC "["
    // with no later 'm' is copied as it is.
    if (text.compare(i, 2, "\x1b[") == 0) {
      const size_t end = text.find('m', i);
      if (end != std::string::npos) {
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string dashes(size_t count) {
  std::string out;
  // "─" is a multi-byte character, so the result holds count characters rather than count bytes.
  for (size_t i = 0; i < count; ++i) out += "─";
  return out;
}

std::string render(const std::vector<json>& records) { return render_table(TableView::from_records(records)); }

TEST(TableViewTest, ExactBytesOfOneRecord) {
  // Each column is its widest text plus one space on each side. "id" gives 4 dashes and "Alice"
  // gives 7.
  const std::string expected =
      "\x1b[34m┌────┬───────┐\x1b[0m\n"
      "\x1b[34m│\x1b[0m \x1b[1m\x1b[36mid\x1b[0m \x1b[34m│\x1b[0m \x1b[1m\x1b[36mname\x1b[0m  \x1b[34m│\x1b[0m\n"
      "\x1b[34m├────┼───────┤\x1b[0m\n"
      "\x1b[34m│\x1b[0m 1  \x1b[34m│\x1b[0m Alice \x1b[34m│\x1b[0m\n"
      "\x1b[34m└────┴───────┘\x1b[0m\n"
      "\x1b[1m\x1b[32m1 row(s)\x1b[0m";
  EXPECT_EQ(render({json{{"id", 1}, {"name", "Alice"}}}), expected);
}

TEST(TableViewTest, LayoutOfRecordLists) {
  const std::string long_text(45, 'x');
  const std::string long_name(40, 'n');
  // Ten two-byte characters: 20 bytes wide, padded by characters.
  std::string accents;
  for (int i = 0; i < 10; ++i) accents += "é";
  struct Case {
    const char* name;
    std::vector<json> records;
    std::string table;
  };
  // Both "No data." cases show that columns come only from the first record: when that record is
  // empty or not an object, later records are not consulted.
  const Case cases[] = {
      {"no records", {}, "No data."},
      {"first record empty", {json::object(), json{{"a", 1}}}, "No data."},
      {"first record no object", {json(5), json{{"a", 1}}}, "No data."},
      {"columns from the first record only",
       {json{{"a", 1}}, json{{"a", 2}, {"b", 3}}},
       "┌───┐\n│ a │\n├───┤\n│ 1 │\n│ 2 │\n└───┘\n2 row(s)"},
      {"missing member shows NULL",
       {json{{"a", 1}, {"b", 2}}, json{{"b", 5}}},
       "┌──────┬───┐\n│ a    │ b │\n├──────┼───┤\n│ 1    │ 2 │\n│ NULL │ 5 │\n└──────┴───┘\n2 row(s)"},
      {"records that are no object yield no row",
       {json{{"a", 1}}, json(7), json{{"a", 2}}},
       "┌───┐\n│ a │\n├───┤\n│ 1 │\n│ 2 │\n└───┘\n2 row(s)"},
      {"long cell cut at 30",
       {json{{"t", long_text}}},
       "┌────────────────────────────────┐\n│ t                              │\n├────────────────────────────────┤\n│ " +
           std::string(27, 'x') + "... │\n└────────────────────────────────┘\n1 row(s)"},
      {"long column name widens the column",
       {json{{long_name, long_text}}},
       "┌" + dashes(42) + "┐\n│ " + long_name + " │\n├" + dashes(42) + "┤\n│ " + std::string(37, 'x') +
           "... │\n└" + dashes(42) + "┘\n1 row(s)"},
      {"widths count bytes, padding characters",
       {json{{"w", accents}}},
       "┌──────────────────────┐\n│ w                    │\n├──────────────────────┤\n│ " + accents +
           "           │\n└──────────────────────┘\n1 row(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(without_colours(render(c.records)), c.table);
  }
}

// A cell holding an escape sequence is neither cut nor padded down. It is printed whole, followed
// by a space, even though it overflows the column.
TEST(TableViewTest, CellWithColourIsShownWholeAndOverflows) {
  const std::string coloured = "\x1b[31m" + std::string(40, 'r') + "\x1b[0m";
  const std::string table = render({json{{"c", coloured}}});
  EXPECT_NE(table.find(coloured + " "), std::string::npos);
}

TEST(TableViewTest, CutNeverSplitsACharacter) {
  // 26 ASCII bytes then two-byte characters: byte 27 falls inside one.
  std::string text(26, 'a');
  for (int i = 0; i < 10; ++i) text += "é";
  const std::string table = without_colours(render({json{{"t", text}}}));
  // Cutting at 27 bytes would land inside the first é, so the cut falls back to the 26 a's before
  // the "...".
  EXPECT_NE(table.find("│ " + std::string(26, 'a') + "... "), std::string::npos);
}

TEST(TableViewTest, ColumnsButNoRows) {
  const TableView view{{"a"}, {}, 30};
  // A view with columns but no rows still draws its header and reports 0 rows. A view with no
  // columns is "No data." even when it has rows.
  EXPECT_EQ(without_colours(render_table(view)), "┌───┐\n│ a │\n├───┤\n└───┘\n0 row(s)");
  EXPECT_EQ(render_table(TableView{{}, {{"x"}}, 30}), "No data.");
}

TEST(TableViewTest, CellTexts) {
  const std::pair<json, const char*> cases[] = {
      {json(nullptr), "NULL"},
      {json(true), "true"},
      {json(false), "false"},
      {json(3.0), "3.0"},
      {json(2.5), "2.5"},
      {json(-7), "-7"},
      {json(18446744073709551615ull), "18446744073709551615"},
      {json(1e20), "1e20"},
      {json(""), ""},
      {json("plain"), "plain"},
      {json::array(), "[]"},
      {json::array({1, "x", nullptr, json::array({true}), json{{"k", 1}}}), "[1, x, NULL, [true], {...}]"},
      {json::object(), "{...}"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    // Whole doubles keep ".0", while 1e20 stays in exponent form. Arrays are listed inline, and
    // any object shows as "{...}".
    EXPECT_EQ(cell_text(value), text);
  }
}

TEST(TableViewTest, FixedListings) {
  EXPECT_EQ(without_colours(TableView::for_tables({{"users", "active", 12}})),
            "┌───────┬────────┬──────┐\n│ Name  │ Type   │ Rows │\n├───────┼────────┼──────┤\n"
            "│ users │ active │ 12   │\n└───────┴────────┴──────┘\n1 row(s)");
  const std::string history = without_colours(TableView::for_history(
      {{"c_abc123", "2025-01-24 15:00:00", "admin", "Created table"}}));
  EXPECT_EQ(history,
            "┌───────────┬─────────────────────┬────────┬───────────────┐\n"
            "│ Commit ID │ Timestamp           │ Author │ Message       │\n"
            "├───────────┼─────────────────────┼────────┼───────────────┤\n"
            "│ c_abc123  │ 2025-01-24 15:00:00 │ admin  │ Created table │\n"
            "└───────────┴─────────────────────┴────────┴───────────────┘\n1 row(s)");
}

TEST(TableViewTest, DatabaseSizes) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"},
      {1073741824, "1.00 GB"},
      {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    const std::string table = without_colours(TableView::for_databases({{"db", bytes, "N/A"}}));
    // Each size is looked for between a cell border and its padding, so a match elsewhere in the
    // table does not count.
    EXPECT_NE(table.find(std::string("│ ") + text + " "), std::string::npos) << table;
  }
}

}  // namespace
}  // namespace norvane::cli
