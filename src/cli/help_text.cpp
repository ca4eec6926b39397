/*
 * Builds the HELP text as a box of UTF-8 line-drawing characters from a fixed table of lines. Each
 * table entry says whether it is a border, the title or a text line, and how many characters wide
 * its whole line is. build_help_text walks the table in order, drawing borders at a fixed width
 * and padding the title and text lines on the right to their own widths. Widths are counted in
 * code points, not bytes, so each multi-byte border or arrow character counts as one. The text is
 * rebuilt on every call and begins with an empty line.
 */
#include "cli/help_text.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace norvane::cli {
namespace {

// Top, Separator and Bottom ignore both text and width; Title and Text use both.
enum class LineKind { Top, Separator, Bottom, Title, Text };

// One row of the box; for the border kinds only the kind is read.
struct HelpLine {
  LineKind kind;
  std::string_view text;
  size_t width;  // characters of the whole line, borders included
};

// Each text line is padded on the right to its own width; the ragged right edge is how
// the box has always looked, and callers compare the text byte for byte.
constexpr std::array<HelpLine, 53> kLines{{
    {LineKind::Top, "", 80},
    {LineKind::Title, "Norvane-DB  v1.2.1  Commands", 80},
    {LineKind::Separator, "", 80},
    {LineKind::Text, "DATABASE", 79},
    {LineKind::Text, "CREATE DB <name>;   USE <name>;   DROP DB <name>;   SHOW DATABASES;", 78},
    {LineKind::Text, "CREATE DB <name> ENGINE RAM;  ← in-memory volatile database", 78},
    {LineKind::Text, "SNAPSHOT <name>;   RESTORE <name>;   SHOW MEMORY;", 78},
    {LineKind::Text, "", 79},
    {LineKind::Text, "TABLES & SQL", 79},
    {LineKind::Text, "CREATE TB <name> {schema};   DROP TB <name>;   SHOW TABLES;", 77},
    {LineKind::Text, "INSERT INTO <table> {json};", 78},
    {LineKind::Text, "SELECT * FROM <table> [WHERE col=val] [ORDER BY col] [LIMIT n];", 77},
    {LineKind::Text, "UPDATE <table> SET {json} WHERE col=val;", 78},
    {LineKind::Text, "DELETE FROM <table> WHERE col=val;   SEARCH '<text>';", 77},
    {LineKind::Text, "BEGIN;   COMMIT;   ROLLBACK;", 78},
    {LineKind::Text, "HISTORY [table];   ROLLBACK TO <id>;   DIFF <c1> <c2>;   VERIFY;", 76},
    {LineKind::Text, "", 79},
    {LineKind::Separator, "", 80},
    {LineKind::Text, "VECTOR SEARCH ENGINE", 78},
    {LineKind::Text, "CREATE VECTOR INDEX ON <name>(field) DIM 1536 METRIC cosine;", 77},
    {LineKind::Text, "VECTOR SEARCH <name> LIKE [1.0,0.5,0.3] METRIC cosine LIMIT 10;", 76},
    {LineKind::Text, "SHOW VECTOR INDEXES;   DROP VECTOR INDEX <name>;", 77},
    {LineKind::Text, "", 79},
    {LineKind::Text, "TIME-SERIES ENGINE", 78},
    {LineKind::Text, "CREATE TIMESERIES <name> TTL 30d;", 77},
    {LineKind::Text, "INSERT MEASUREMENT <name> (field=val, tag=str);", 77},
    {LineKind::Text, "SHOW TIMESERIES;   DROP TIMESERIES <name>;", 77},
    {LineKind::Text, "", 79},
    {LineKind::Text, "GRAPH QUERY ENGINE", 78},
    {LineKind::Text, "CREATE NODE TYPE <type>;   CREATE EDGE TYPE <type>;", 77},
    {LineKind::Text, "CREATE NODE <type> JSON '{...}';", 77},
    {LineKind::Text, "CREATE EDGE <type> FROM <id> TO <id> JSON '{...}';", 76},
    {LineKind::Text, "MATCH (p:Label)-[r:REL]->(q:Label) WHERE p.name=\"x\" RETURN p,q;", 75},
    {LineKind::Text, "SHORTEST PATH FROM <id> TO <id> [VIA <edgetype>];", 76},
    {LineKind::Text, "SHOW NODES [TYPE <t>];   DELETE NODE <id>;", 77},
    {LineKind::Text, "", 79},
    {LineKind::Text, "STREAMING ENGINE", 78},
    {LineKind::Text, "CREATE STREAM <name> PARTITIONS 4 RETENTION 7d;", 76},
    {LineKind::Text, "PUBLISH TO <name> JSON '{...}';", 77},
    {LineKind::Text, "SUBSCRIBE <name> FROM OFFSET 0 [GROUP <group>] [LIMIT 100];", 76},
    {LineKind::Text, "SUBSCRIBE <name> FROM LATEST;", 77},
    {LineKind::Text, "STREAM STATUS <name>;   SHOW STREAMS;   DROP STREAM <name>;", 76},
    {LineKind::Text, "", 79},
    {LineKind::Text, "CLUSTER MODE", 78},
    {LineKind::Text, "CLUSTER STATUS;   CLUSTER NODES;", 77},
    {LineKind::Text, "CLUSTER ADD NODE <host:port>;   CLUSTER REMOVE NODE <host:port>;", 76},
    {LineKind::Text, "CLUSTER STEPDOWN;", 77},
    {LineKind::Text, "", 79},
    {LineKind::Separator, "", 80},
    {LineKind::Text, "UTILITY", 78},
    {LineKind::Text, "CONNECT <addr> [INSECURE];   .BACKUP <file>;   .RESTORE <file>;", 76},
    {LineKind::Text, "HELP;   STATS;   CLEAR;   EXIT;", 77},
    {LineKind::Bottom, "", 80},
}};

// Border rows always hold 78 "═" between their two corners, so they are 80 characters wide
// whatever their table width says.
constexpr size_t kInnerWidth = 78;
// Spaces placed before the title, inside the left border.
constexpr size_t kTitleIndent = 22;

// Counts UTF-8 code points by skipping continuation bytes (those of the form 10xxxxxx); "═" is
// three bytes and counts as 1, and "CREATE" counts as 6.
size_t characters(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

void append_repeated(std::string& out, std::string_view piece, size_t times) {
  for (size_t i = 0; i < times; ++i) out += piece;
}

// Pads only up to inner; content that is already as long or longer is left as it is, not cut, so
// such a line comes out wider than its width.
void append_padded(std::string& out, std::string_view content, size_t inner) {
  out += content;
  const size_t used = characters(content);
  if (used < inner) out.append(inner - used, ' ');
}

std::string build_help_text() {
  std::string out = "\n";
  for (const HelpLine& line : kLines) {
    switch (line.kind) {
      case LineKind::Top: out += "╔"; append_repeated(out, "═", kInnerWidth); out += "╗"; break;
      case LineKind::Separator: out += "╠"; append_repeated(out, "═", kInnerWidth); out += "╣"; break;
      case LineKind::Bottom: out += "╚"; append_repeated(out, "═", kInnerWidth); out += "╝"; break;
      case LineKind::Title:
        out += "║";
        // The inner width is the line width minus the two border characters: 80 gives 78, filled
        // by 22 spaces, the title, then spaces.
        append_padded(out, std::string(kTitleIndent, ' ') + std::string(line.text), line.width - 2);
        out += "║";
        break;
      case LineKind::Text:
        out += "║";
        // Text lines get a two-space indent, but an empty text gets none and becomes all spaces.
        // For example "DATABASE" at width 79 is "║", then "  DATABASE" padded to 77 characters,
        // then "║".
        append_padded(out, line.text.empty() ? std::string() : "  " + std::string(line.text), line.width - 2);
        out += "║";
        break;
    }
    // Every row, border or not, ends with a newline.
    out += "\n";
  }
  return out;
}

}  // namespace

std::string help_text() { return build_help_text(); }

}  // namespace norvane::cli
