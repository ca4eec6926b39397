/*
 * Answers simple SELECT statements over JSON rows without the statement language.
 * parse_select_shortcut finds the table, WHERE pieces, ORDER BY field and LIMIT by searching a
 * mask in which quoted content is hidden. apply_shortcut then filters, sorts and truncates rows
 * already read. Each WHERE piece is compiled by compile_condition into field, operator and value
 * and tested per member by condition_holds_on. The two JSON writers give success and failure the
 * same count, ok, rows shape.
 */
#include "ffi/select_shortcut.h"

#include <algorithm>
#include <cmath>

#include "cli/lexer.h"
#include "cli/parser.h"
#include "util/json_writer.h"
#include "util/number_text.h"
#include "util/text_case.h"
#include "util/unicode.h"

namespace norvane::ffi {
namespace {

// Absolute tolerance for numeric = and !=: a member within this distance of the condition's number
// counts as equal.
constexpr double kEpsilon = 2.220446049250313e-16;
// Written over hidden quoted content. It is no letter, quote or space, so no keyword, operator or
// " AND " search can match inside a value.
constexpr char kHidden = '\x01';

// A copy of `text` with the same byte positions in which every byte inside a quoted
// value (between ' or " and its closing quote, backslash escapes honoured) is hidden, so
// keyword and operator searches only see the statement's own structure.
std::string structure_mask(std::string_view text, bool upper) {
  // Starts as a copy so every byte keeps its position, letting offsets found in the mask be used
  // on the original text.
  std::string mask(text);
  char quote = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      // An escape hides both the backslash and the byte after it, so an escaped quote does not
      // close the value: in 'a\'b' the value runs on to the last quote.
      if (c == '\\' && i + 1 < mask.size()) {
        mask[i] = kHidden;
        mask[++i] = kHidden;
        continue;
      }
      // Quote bytes themselves stay visible; only what lies between them is hidden.
      if (c == quote) {
        quote = 0;
        continue;
      }
      mask[i] = kHidden;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    // Only ASCII letters outside quotes are folded, so "select ... from" still matches "SELECT"
    // and " FROM ".
    if (upper && c >= 'a' && c <= 'z') mask[i] = static_cast<char>(c - 32);
  }
  return mask;
}

std::string_view trim(std::string_view s) { return util::trim_white_space(s); }

// Removes every repeat of `c` at the chosen ends, not just one: "users;;" becomes "users".
std::string_view strip_all(std::string_view s, char c, bool leading, bool trailing) {
  while (leading && !s.empty() && s.front() == c) s.remove_prefix(1);
  while (trailing && !s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Rebuilds the text with single spaces between words, so "a  =\t1" becomes "a = 1" and searches
// for " ORDER BY " or " AND " match any run of white space.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  for (const auto word : util::split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

// When `v` is exactly one quoted value, its content with backslash escapes read.
std::optional<std::string> read_quoted(std::string_view v) {
  // Needs an opening quote and at least two bytes.
  if (v.size() < 2 || (v.front() != '\'' && v.front() != '"')) return std::nullopt;
  const char quote = v.front();
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      const char e = v[++i];
      // \n, \r and \t become control characters; any other escaped byte stands for itself, so \'
      // gives '.
      out.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e);
      continue;
    }
    if (c == quote) {
      // The closing quote must be the last byte; in 'a' b it is not, so the value is not one
      // quoted value.
      if (i + 1 == v.size()) return out;
      return std::nullopt;
    }
    out.push_back(c);
  }
  // Reached when no closing quote was found.
  return std::nullopt;
}

struct Operator {
  std::string_view text;
  ShortcutOp kind;
};

// Two-byte operators come before their one-byte prefixes, so "a >= 1" reads as >= rather than >.
// compile_condition takes the first entry in this order found anywhere in the piece, not the
// leftmost operator.
constexpr Operator kOperators[] = {{">=", ShortcutOp::Ge}, {"<=", ShortcutOp::Le}, {"!=", ShortcutOp::Ne},
                                   {" LIKE ", ShortcutOp::Like}, {">", ShortcutOp::Gt}, {"<", ShortcutOp::Lt},
                                   {"=", ShortcutOp::Eq}};

bool is_word_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  // Bytes from 0x80 up count as word bytes, so a UTF-8 letter beside a keyword keeps it from
  // standing alone.
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '_' || b >= 0x80;
}

// Whether `word` stands alone somewhere in `text`.
bool has_word(std::string_view text, std::string_view word) {
  // Every occurrence is tried, so in "GROUPS GROUP" the second one is still found.
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const size_t end = at + word.size();
    if ((at == 0 || !is_word_byte(text[at - 1])) && (end == text.size() || !is_word_byte(text[end]))) return true;
  }
  return false;
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  // Decodes UTF-8 so that LIKE's _ matches one code point, not one byte. util::next_code_point
  // advances pos.
  for (size_t pos = 0; pos < text.size();) out.push_back(util::next_code_point(text, pos));
  return out;
}

}  // namespace

bool like_matches(std::string_view text_utf8, std::string_view pattern_utf8) {
  const std::u32string text = code_points(text_utf8);
  const std::u32string pattern = code_points(pattern_utf8);
  const size_t n = text.size(), m = pattern.size();
  // Two rows of the (n+1) x (m+1) table are enough.
  std::vector<char> prev(m + 1, 0), cur(m + 1, 0);
  prev[0] = 1;
  // Empty text matches only a pattern made entirely of %, for example "" against "%%".
  for (size_t j = 1; j <= m; ++j) prev[j] = pattern[j - 1] == U'%' && prev[j - 1];
  for (size_t i = 1; i <= n; ++i) {
    cur[0] = 0;
    for (size_t j = 1; j <= m; ++j) {
      const char32_t p = pattern[j - 1];
      if (p == U'%') {
        // % either matches nothing (cur[j-1]) or takes one more code point (prev[j]); "ab" against
        // "a%" ends true.
        cur[j] = cur[j - 1] || prev[j];
      } else if (p == U'_') {
        cur[j] = prev[j - 1];
      } else {
        // Other characters must match exactly; callers lower-case both sides beforehand.
        cur[j] = prev[j - 1] && p == text[i - 1];
      }
    }
    // After the swap prev holds row i, so prev[m] below is row n, or row 0 when the text is empty.
    std::swap(prev, cur);
  }
  return prev[m] != 0;
}

std::optional<ShortcutQuery> parse_select_shortcut(std::string_view statement) {
  const std::string_view t = trim(statement);
  const std::string u = structure_mask(t, true);
  // Tested on the masked upper-case copy, so lower-case "select" is accepted too.
  if (u.size() < 6 || u.compare(0, 6, "SELECT") != 0) return std::nullopt;
  // A FROM inside a quoted value is hidden in the mask. Offsets in u match t because the mask
  // keeps positions.
  const size_t from = u.find(" FROM ");
  if (from == std::string::npos) return std::nullopt;
  const auto words = util::split_white_space(trim(t.substr(from + 6)));
  if (words.empty()) return std::nullopt;
  // The table is the first word after FROM, with trailing semicolons removed: "FROM users;" gives
  // users.
  const std::string_view table = strip_all(words.front(), ';', false, true);
  if (table.empty()) return std::nullopt;
  // A grouping, which this reading would take for part of a WHERE value or ignore, is
  // refused by the statement language: such a statement goes there for the same answer.
  // The words count only outside quoted values; the language's own reading decides.
  if ((has_word(u, "GROUP") || has_word(u, "HAVING")) && cli::refuses_grouping(cli::Lexer(t).tokenize())) {
    return std::nullopt;
  }

  ShortcutQuery query;
  query.table = std::string(table);
  // The WHERE text is cut at " ORDER BY ", or else at " LIMIT ", using a fresh mask of the
  // collapsed text, since collapsing shifts positions away from t.
  if (const size_t where = u.find(" WHERE "); where != std::string::npos) {
    const std::string collapsed = collapse_white_space(trim(t.substr(where + 7)));
    const std::string upper = structure_mask(collapsed, true);
    size_t end = upper.find(" ORDER BY ");
    if (end == std::string::npos) end = upper.find(" LIMIT ");
    const std::string conditions = collapsed.substr(0, end == std::string::npos ? collapsed.size() : end);
    // The split uses a mask, so an AND inside quotes stays in its piece: "a = 'x AND y' AND b > 2"
    // gives two pieces. Offsets carry back to `conditions`.
    const std::string raw = structure_mask(conditions, false);
    size_t start = 0;
    for (;;) {
      const size_t split = raw.find(" AND ", start);
      const std::string_view piece =
          trim(std::string_view(conditions).substr(start, split == std::string::npos ? std::string::npos : split - start));
      // Empty pieces, as from "AND AND", are dropped.
      if (!piece.empty()) query.conditions.emplace_back(piece);
      if (split == std::string::npos) break;
      start = split + 5;
    }
  }
  if (const size_t order = u.find(" ORDER BY "); order != std::string::npos) {
    const auto order_words = util::split_white_space(trim(t.substr(order + 10)));
    if (!order_words.empty()) {
      auto clean = [](std::string_view w) { return strip_all(strip_all(w, ';', false, true), ',', false, true); };
      query.order_field = std::string(clean(order_words[0]));
      // A missing second word means ascending. Trailing ; and , are cleaned off, so "score DESC;"
      // gives field score, descending.
      query.ascending = order_words.size() < 2 || order_is_ascending(clean(order_words[1]));
    }
  }
  if (const size_t limit = u.find(" LIMIT "); limit != std::string::npos) {
    // The whole rest after LIMIT, minus trailing semicolons, is parsed, so "10;" is read as "10".
    query.limit = util::parse_unsigned_decimal(strip_all(trim(t.substr(limit + 7)), ';', false, true));
  }
  return query;
}

ShortcutCondition compile_condition(std::string_view condition) {
  ShortcutCondition compiled;
  const std::string mask = structure_mask(condition, true);
  const Operator* op = nullptr;
  size_t at = std::string::npos;
  for (const auto& candidate : kOperators) {
    at = mask.find(candidate.text);
    if (at != std::string::npos) {
      op = &candidate;
      break;
    }
  }
  // With no operator, `usable` stays false and the piece holds for no row.
  if (op == nullptr) return compiled;
  // Outer quotes are stripped from the field, so "\"age\" >= 3" tests age.
  std::string_view field = trim(condition.substr(0, at));
  field = strip_all(field, '"', true, true);
  field = strip_all(field, '\'', true, true);
  std::string_view raw_value = strip_all(trim(condition.substr(at + op->text.size())), ';', false, true);
  // A wholly quoted value reads its escapes. Otherwise outer quotes are stripped raw, and an
  // unquoted 42 stays the text "42".
  if (auto quoted = read_quoted(raw_value)) {
    compiled.value = std::move(*quoted);
  } else {
    std::string_view v = strip_all(raw_value, '\'', true, true);
    compiled.value = std::string(strip_all(v, '"', true, true));
  }
  compiled.usable = true;
  compiled.field = std::string(field);
  compiled.op = op->kind;
  // The number is read from the value text whether or not the value was quoted.
  compiled.number = util::parse_decimal_double(compiled.value);
  // The LIKE pattern is lowered once here; member text is lowered on each test.
  if (compiled.op == ShortcutOp::Like) compiled.lower_pattern = util::to_lower_full(compiled.value);
  return compiled;
}

bool condition_holds_on(const ShortcutCondition& c, const nlohmann::json* member) {
  if (!c.usable || member == nullptr) return false;
  const nlohmann::json& f = *member;
  const std::optional<double>& n = c.number;
  switch (c.op) {
    case ShortcutOp::Ge:
    case ShortcutOp::Le:
    case ShortcutOp::Gt:
    case ShortcutOp::Lt: {
      // Ordering tests need both a JSON number and a numeric value; otherwise they fail, so "age >
      // 'x'" matches no row.
      if (!f.is_number() || !n) return false;
      const double x = f.get<double>();
      if (c.op == ShortcutOp::Ge) return x >= *n;
      if (c.op == ShortcutOp::Le) return x <= *n;
      if (c.op == ShortcutOp::Gt) return x > *n;
      return x < *n;
    }
    case ShortcutOp::Eq:
      // With a numeric value only JSON numbers can be equal: 3.0 equals "3", but the JSON string
      // "3" does not.
      if (n) return f.is_number() && std::fabs(f.get<double>() - *n) < kEpsilon;
      // Strings compare ignoring ASCII case: 'Bob' equals "bob".
      if (f.is_string()) return util::equal_ignoring_ascii_case(f.get_ref<const std::string&>(), c.value);
      // Other members, such as booleans or null, are compared by their JSON text.
      return util::to_json_text(f) == c.value;
    case ShortcutOp::Ne:
      // Each branch is the exact negation of the matching = branch, so a non-number member is
      // unequal to a numeric value.
      if (n) return !f.is_number() || std::fabs(f.get<double>() - *n) >= kEpsilon;
      if (f.is_string()) return !util::equal_ignoring_ascii_case(f.get_ref<const std::string&>(), c.value);
      return util::to_json_text(f) != c.value;
    case ShortcutOp::Like: {
      // A member that is not a string is matched as empty text, so only patterns like '%' hold on
      // it.
      const std::string text = f.is_string() ? f.get<std::string>() : std::string();
      return like_matches(util::to_lower_full(text), c.lower_pattern);
    }
  }
  // Reached only for an operator value outside the enum.
  return false;
}

bool row_matches_where(const nlohmann::json& row, const std::vector<std::string>& conditions) {
  // Each condition text is compiled again for every row. A row that is not an object, or that
  // lacks the field, fails; an empty list holds for every row.
  return std::all_of(conditions.begin(), conditions.end(), [&](const std::string& text) {
    const ShortcutCondition c = compile_condition(text);
    if (!c.usable || !row.is_object()) return false;
    const auto member = row.find(c.field);
    return condition_holds_on(c, member == row.end() ? nullptr : &*member);
  });
}

void retain_matching_rows(std::vector<nlohmann::json>& rows, const std::vector<std::string>& conditions) {
  // With no conditions every row is kept without a scan.
  if (conditions.empty()) return;
  std::erase_if(rows, [&](const nlohmann::json& row) { return !row_matches_where(row, conditions); });
}

// Anything but DESC, in any case, sorts ascending, including ASC or a misspelled word.
bool order_is_ascending(std::string_view word) { return !util::equal_ignoring_ascii_case(word, "DESC"); }

void order_rows_by_number(std::vector<nlohmann::json>& rows, const std::string& field, bool ascending) {
  auto key = [&](const nlohmann::json& row) -> double {
    // Rows that are not objects, or that lack a numeric field, sort as 0: ascending keys 5,
    // missing, -2 give -2, missing, 5.
    if (!row.is_object()) return 0;
    const auto it = row.find(field);
    return (it != row.end() && it->is_number()) ? it->get<double>() : 0;
  };
  std::vector<std::pair<double, size_t>> keys;
  keys.reserve(rows.size());
  // Sorting (key, index) pairs moves each row only once afterwards. stable_sort keeps rows with
  // equal keys in their read order.
  for (size_t i = 0; i < rows.size(); ++i) keys.emplace_back(key(rows[i]), i);
  // Stored JSON numbers are never NaN, so the comparison is a strict weak order.
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    return ascending ? a.first < b.first : a.first > b.first;
  });
  std::vector<nlohmann::json> sorted;
  sorted.reserve(rows.size());
  for (const auto& k : keys) sorted.push_back(std::move(rows[k.second]));
  rows = std::move(sorted);
}

void apply_shortcut(const ShortcutQuery& query, std::vector<nlohmann::json>& rows) {
  retain_matching_rows(rows, query.conditions);
  if (query.order_field) order_rows_by_number(rows, *query.order_field, query.ascending);
  // LIMIT applies after sorting, so it keeps the first n ordered rows; LIMIT 0 empties the result.
  if (query.limit && rows.size() > *query.limit) rows.resize(static_cast<size_t>(*query.limit));
}

std::string shortcut_success_json(const std::vector<nlohmann::json>& rows) {
  // Keys are written in alphabetical order: count, ok, rows.
  std::string out = "{\"count\":" + std::to_string(rows.size()) + ",\"ok\":true,\"rows\":[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    util::append_json(out, rows[i]);
  }
  out += "]}";
  return out;
}

std::string shortcut_failure_json(std::string_view error_text) {
  // Same shape as success, with count 0, empty rows and the error text escaped as a JSON string.
  std::string out = "{\"count\":0,\"error\":";
  util::append_json_string(out, error_text);
  out += ",\"ok\":false,\"rows\":[]}";
  return out;
}

}  // namespace norvane::ffi
