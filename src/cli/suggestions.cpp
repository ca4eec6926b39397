/*
 * Suggests the nearest known command for a mistyped word. The word is upper-cased and split into
 * code points. Every table name whose length differs from the word's by less than 4 is compared to
 * it by Levenshtein distance. The first name with the smallest accepted distance wins, and it is
 * returned together with its usage text.
 */
#include "cli/suggestions.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <vector>

#include "util/unicode.h"

namespace norvane::cli {
namespace {

// name is what the word is compared to; usage is shown after it.
struct CommandHint {
  std::string_view name;
  std::string_view usage;
};

// Earlier entries win ties, so the order matters.
constexpr std::array<CommandHint, 24> kHints{{
    {"SELECT", "SELECT * FROM <table>"},
    {"INSERT", "INSERT INTO <table> {key: value}"},
    {"UPDATE", "UPDATE <table> SET {key: value} WHERE ..."},
    {"DELETE", "DELETE FROM <table> WHERE ..."},
    {"CREATE", "CREATE DB <name> / CREATE TB <name>"},
    {"DROP", "DROP DB <name> / DROP TB <name>"},
    {"ALTER", "ALTER TABLE <name> ADD COLUMN ..."},
    {"SHOW", "SHOW DATABASES / SHOW TABLES / SHOW CONSTRAINTS <table>"},
    {"USE", "USE <database>"},
    {"DESCRIBE", "DESCRIBE <table>"},
    {"DESC", "DESC <table>"},
    {"BEGIN", "BEGIN (start transaction)"},
    {"COMMIT", "COMMIT (save transaction)"},
    {"ROLLBACK", "ROLLBACK (undo transaction)"},
    {"HELP", "HELP (show all commands)"},
    {"EXIT", "EXIT (quit shell)"},
    {"QUIT", "QUIT (quit shell)"},
    {"CLEAR", "CLEAR (clear screen)"},
    {"STATS", "STATS (show statistics)"},
    {"HISTORY", "HISTORY (show command history)"},
    {"VERIFY", "VERIFY (verify chain integrity)"},
    {"DIFF", "DIFF <commit1> <commit2>"},
    {"SEARCH", "SEARCH <table> CONTAINS <text>"},
    {"JOIN", "... JOIN <table> ON ..."},
}};

// next_code_point advances pos past each character it decodes.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  size_t pos = 0;
  while (pos < text.size()) out.push_back(util::next_code_point(text, pos));
  return out;
}

// Levenshtein distance over code points, one row of the table at a time.
size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  // row[j] holds the distance between the part of a read so far and the first j characters of b.
  // It starts at 0..|b|, the distances from an empty a.
  std::vector<size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), size_t{0});
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      // These are deletion, insertion and substitution. For example, "SELCT" against "SELECT" ends
      // at 1.
      row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::optional<std::string> suggest_command(std::string_view word) {
  const std::u32string upper = code_points(util::to_upper_full(word));
  const CommandHint* best = nullptr;
  size_t best_distance = 0;
  for (const auto& hint : kHints) {
    const std::u32string name = code_points(hint.name);
    // The distance is at least the difference in length: a long word needs no table.
    const size_t length_gap = upper.size() > name.size() ? upper.size() - name.size() : name.size() - upper.size();
    // A gap of 4 or more already means a distance of 4 or more, so such names are skipped.
    if (length_gap >= 4) continue;
    const size_t distance = edit_distance(upper, name);
    // Half the length uses integer division: "USE" allows distance 1 and "DESC" allows 2, so "USR"
    // gives USE but "XYZ" gives nothing.
    if (distance >= 4 || distance > name.size() / 2) continue;
    // Strict less keeps the earlier table entry on a tie.
    if (best == nullptr || distance < best_distance) {
      best = &hint;
      best_distance = distance;
    }
  }
  if (best == nullptr) return std::nullopt;
  std::string out(best->name);
  out += " \u2014 ";
  out += best->usage;
  return out;
}

}  // namespace norvane::cli
