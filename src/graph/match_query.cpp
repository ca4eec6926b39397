/*
 * Parses a small MATCH text by slicing. After skipping the first six bytes, it finds the first "
 * WHERE " and " RETURN " regardless of ASCII case, takes the text before them as the pattern, and
 * reads a source in (), a relation in [] and a target in () after "->". Conditions are "var.prop =
 * value" pieces joined by " AND ", and RETURN is a comma list that defaults to the source
 * variable. Malformed pieces are mostly dropped rather than reported. MatchRow turns result rows
 * into a JSON array of [name, value] pairs.
 */
#include "graph/match_query.h"

#include <fmt/format.h>

#include "util/json_writer.h"
#include "util/unicode.h"

namespace norvane::graph {
namespace {

using util::trim_white_space;

constexpr size_t kKeywordLength = 6;  // "MATCH " — skipped, not compared
constexpr std::string_view kWhere = " WHERE ";
constexpr std::string_view kReturn = " RETURN ";
constexpr std::string_view kAnd = " AND ";

// Only ASCII letters change; other bytes, including every byte of a multibyte UTF-8 character,
// stay as they are.
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// First occurrence of an upper-case ASCII keyword, letters compared without regard to
// ASCII case, on the original bytes (so positions stay valid for slicing).
size_t find_keyword(std::string_view text, std::string_view keyword) {
  if (text.size() < keyword.size()) return std::string_view::npos;
  for (size_t pos = 0; pos + keyword.size() <= text.size(); ++pos) {
    size_t i = 0;
    while (i < keyword.size() && ascii_upper(text[pos + i]) == keyword[i]) ++i;
    // find_keyword("a where b", " WHERE ") gives 1, the position of the blank before "where".
    if (i == keyword.size()) return pos;
  }
  return std::string_view::npos;
}

// A byte of the form 10xxxxxx, which never starts a UTF-8 character.
bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The text between the first `open` and the first `close`: nothing when either is
// missing, an error when the closing bracket comes first.
std::expected<std::optional<NodePattern>, std::string> bracketed(std::string_view text, char open, char close,
                                                                 std::string_view where) {
  const size_t start = text.find(open);
  const size_t end = text.find(close);
  // The first of each bracket anywhere in the text: in "(a)-[r]->(b)" the source is "a", because
  // later parentheses are never looked at.
  if (start == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
  if (end < start) {
    return std::unexpected(fmt::format("'{}' before '{}' in {}", close, open, where));
  }
  // NodePattern::parse trims the inner text.
  return NodePattern::parse(text.substr(start + 1, end - start - 1));
}

// Removes every leading and trailing quote of one kind, so both "x" and an unmatched "x give x.
std::string_view strip_all(std::string_view text, char quote) {
  while (!text.empty() && text.front() == quote) text.remove_prefix(1);
  while (!text.empty() && text.back() == quote) text.remove_suffix(1);
  return text;
}

std::vector<MatchCondition> parse_conditions(std::string_view clause) {
  std::vector<MatchCondition> conditions;
  clause = trim_white_space(clause);
  while (true) {
    // Unlike WHERE and RETURN, " AND " must be upper case; "a.x = 1 and b.y = 2" stays one piece.
    const size_t cut = clause.find(kAnd);
    const std::string_view piece = trim_white_space(clause.substr(0, cut));
    const size_t equals = piece.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view left = trim_white_space(piece.substr(0, equals));
      // Double quotes first, then single: both "Ann" and 'Ann' give Ann.
      const std::string_view value =
          strip_all(strip_all(trim_white_space(piece.substr(equals + 1)), '"'), '\'');
      const size_t dot = left.find('.');
      // A piece without "=" or without a dot is dropped silently. The first dot splits it, so
      // "a.b.c = 1" gives variable a and property "b.c".
      if (dot != std::string_view::npos) {
        conditions.push_back(MatchCondition{std::string(left.substr(0, dot)), std::string(left.substr(dot + 1)),
                                            std::string(value)});
      }
    }
    if (cut == std::string_view::npos) break;
    clause.remove_prefix(cut + kAnd.size());
  }
  return conditions;
}

std::vector<std::string> parse_return_list(std::string_view clause) {
  std::vector<std::string> items;
  while (true) {
    const size_t comma = clause.find(',');
    // Always at least one item: an empty clause gives one empty name, and "a, b" gives "a" and
    // "b".
    items.emplace_back(trim_white_space(clause.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    clause.remove_prefix(comma + 1);
  }
  return items;
}

}  // namespace

NodePattern NodePattern::parse(std::string_view text) {
  // Splits at the first colon: "n:Person" gives variable n with label Person, "n" gives no label,
  // and ":Person" an empty variable.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return NodePattern{std::string(trim_white_space(text)), std::nullopt};
  return NodePattern{std::string(trim_white_space(text.substr(0, colon))),
                     std::string(trim_white_space(text.substr(colon + 1)))};
}

std::expected<MatchQuery, std::string> MatchQuery::parse(std::string_view text) {
  // Fewer than six bytes cannot hold the skipped keyword.
  if (text.size() < kKeywordLength) return std::unexpected(std::string("query too short: expected MATCH and a pattern"));
  // A continuation byte here means the six skipped bytes ended inside a multibyte character.
  if (text.size() > kKeywordLength && is_utf8_continuation(text[kKeywordLength])) {
    return std::unexpected(std::string("the query does not begin with MATCH and a blank"));
  }
  // The skipped bytes are never compared, so any six bytes stand for the keyword.
  const std::string_view body = trim_white_space(text.substr(kKeywordLength));

  const size_t where = find_keyword(body, kWhere);
  const size_t ret = find_keyword(body, kReturn);
  const bool has_where = where != std::string_view::npos;
  const bool has_return = ret != std::string_view::npos;
  // RETURN must start at or after the end of " WHERE ": with WHERE found at 10, RETURN before 17
  // fails.
  if (has_where && has_return && ret < where + kWhere.size()) {
    return std::unexpected(std::string("RETURN must come after the WHERE clause"));
  }
  const size_t pattern_end = has_where ? where : (has_return ? ret : body.size());
  const std::string_view pattern = trim_white_space(body.substr(0, pattern_end));

  MatchQuery query;
  auto source = bracketed(pattern, '(', ')', "the pattern");
  if (!source) return std::unexpected(source.error());
  // With no parentheses the source keeps its default value.
  if (*source) query.source = std::move(**source);

  auto relation = bracketed(pattern, '[', ']', "the pattern");
  if (!relation) return std::unexpected(relation.error());
  query.relation = std::move(*relation);

  // The target is taken from the first parentheses after the first "->".
  if (const size_t arrow = pattern.find("->"); arrow != std::string_view::npos) {
    auto target = bracketed(pattern.substr(arrow + 2), '(', ')', "the target after '->'");
    if (!target) return std::unexpected(target.error());
    query.target = std::move(*target);
  }

  if (has_where) {
    const size_t clause_start = where + kWhere.size();
    const size_t clause_end = has_return ? ret : body.size();
    // The clause runs from after " WHERE " to " RETURN ", or to the end.
    query.conditions = parse_conditions(body.substr(clause_start, clause_end - clause_start));
  }
  if (has_return) {
    query.return_vars = parse_return_list(body.substr(ret + kReturn.size()));
  } else {
    query.return_vars.push_back(query.source.variable);
  }
  return query;
}

// Each row becomes {"bindings":[[name,value],...]}, with bindings in row order, duplicates
// included.
std::string MatchRow::serialize_list_json(std::span<const MatchRow> rows) {
  std::string out;
  out.push_back('[');
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out.push_back(',');
    out += "{\"bindings\":[";
    const auto& bindings = rows[r].bindings;
    for (size_t b = 0; b < bindings.size(); ++b) {
      if (b > 0) out.push_back(',');
      out.push_back('[');
      util::append_json_string(out, bindings[b].first);
      out.push_back(',');
      util::append_json(out, bindings[b].second);
      out.push_back(']');
    }
    out += "]}";
  }
  out.push_back(']');
  return out;
}

}  // namespace norvane::graph
