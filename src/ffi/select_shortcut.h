// The SELECT shortcut of norvane_query: "SELECT ... FROM table [WHERE a op v AND ...]
// [ORDER BY field [DESC]] [LIMIT n]" answered from a whole-table read, with its own small
// WHERE (numeric, equality and LIKE tests), numeric ORDER BY and LIMIT. Keywords and
// operators count only outside quoted values, and quoted values read backslash escapes,
// so a bound parameter can never change the statement. A SELECT that the statement
// language refuses for a GROUP BY or HAVING is left to it, so both answer the refusal.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvane::ffi {

struct ShortcutQuery {
  std::string table;
  std::vector<std::string> conditions;   // WHERE pieces split on " AND "
  std::optional<std::string> order_field;
  bool ascending = true;
  std::optional<uint64_t> limit;
};

// The shortcut for `statement`, or nothing when the statement language must run it.
std::optional<ShortcutQuery> parse_select_shortcut(std::string_view statement);

enum class ShortcutOp { Ge, Le, Ne, Like, Gt, Lt, Eq };

// One WHERE piece read once for a whole table: its field, operator and value text, the
// value as a number when it reads as one. Not usable when the piece has no operator
// (it then holds for no record).
struct ShortcutCondition {
  bool usable = false;
  std::string field;
  ShortcutOp op = ShortcutOp::Eq;
  std::string value;
  std::optional<double> number;
  std::string lower_pattern;  // LIKE only
};
ShortcutCondition compile_condition(std::string_view condition);
// The condition on the record's member (nullptr when the record is no object or lacks it).
bool condition_holds_on(const ShortcutCondition& condition, const nlohmann::json* member);

bool row_matches_where(const nlohmann::json& row, const std::vector<std::string>& conditions);
void retain_matching_rows(std::vector<nlohmann::json>& rows, const std::vector<std::string>& conditions);
bool order_is_ascending(std::string_view direction_word);
void order_rows_by_number(std::vector<nlohmann::json>& rows, const std::string& field, bool ascending);
// WHERE, ORDER BY and LIMIT applied in that order.
void apply_shortcut(const ShortcutQuery& query, std::vector<nlohmann::json>& rows);
bool like_matches(std::string_view text, std::string_view pattern);

std::string shortcut_success_json(const std::vector<nlohmann::json>& rows);
std::string shortcut_failure_json(std::string_view error_text);

}  // namespace norvane::ffi
