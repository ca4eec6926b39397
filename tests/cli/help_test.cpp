/*
 * Checks the fixed help screen that help_text() returns: its exact byte size, its 54 lines (an
 * empty first line, then a 53-line box), the box borders, some rows byte for byte, and the width
 * of every box row. Widths are counted in characters rather than bytes, so each box drawing
 * character counts once although it takes several bytes.
 */
#include "cli/help_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane::cli {
namespace {

// Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. A multi-byte
// character such as ═ or ← therefore adds 1, and plain ASCII adds 1 per byte.
size_t characters(const std::string& line) {
  size_t n = 0;
  for (char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Splits on '\n' and keeps no piece after the last newline, so "a\nb\n" gives {"a", "b"}. Text
// that does not end in a newline fails the expectation and loses its last piece.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size()) << "text must end with a newline";
  return lines;
}

TEST(HelpTextTest, SizeAndShape) {
  const std::string text = help_text();
  // This is a size in bytes, not in characters, so each box drawing character adds several.
  EXPECT_EQ(text.size(), 5166u);
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 54u);  // the leading empty line and 53 box lines
  EXPECT_EQ(lines[0], "");
  const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 78; ++i) r += "═";
    return r;
  }();
  EXPECT_EQ(lines[1], "╔" + rule + "╗");
  EXPECT_EQ(lines[3], "╠" + rule + "╣");
  EXPECT_EQ(lines[53], "╚" + rule + "╝");
}

TEST(HelpTextTest, LinesByteForByte) {
  const auto lines = lines_of(help_text());
  EXPECT_EQ(lines[2], "║                      Norvane-DB  v1.2.1  Commands                            ║");
  EXPECT_EQ(lines[4], "║  DATABASE                                                                   ║");
  EXPECT_EQ(lines[6], "║  CREATE DB <name> ENGINE RAM;  ← in-memory volatile database               ║");
  EXPECT_EQ(lines[8], "║" + std::string(77, ' ') + "║");
  EXPECT_EQ(lines[33], "║  MATCH (p:Label)-[r:REL]->(q:Label) WHERE p.name=\"x\" RETURN p,q;        ║");
  EXPECT_EQ(lines[52], "║  HELP;   STATS;   CLEAR;   EXIT;                                          ║");
}

TEST(HelpTextTest, WidthsPerLine) {
  const std::vector<size_t> widths{80, 80, 80, 79, 78, 78, 78, 79, 79, 77, 78, 77, 78, 77, 78, 76, 79, 80,
                                   78, 77, 76, 77, 79, 78, 77, 77, 77, 79, 78, 77, 77, 76, 75, 76, 77, 79,
                                   78, 76, 77, 76, 77, 76, 79, 78, 77, 76, 77, 79, 80, 78, 76, 77, 80};
  const auto lines = lines_of(help_text());
  ASSERT_EQ(lines.size(), widths.size() + 1);
  for (size_t i = 0; i < widths.size(); ++i) EXPECT_EQ(characters(lines[i + 1]), widths[i]) << "line " << i + 1;
}

}  // namespace
}  // namespace norvane::cli
