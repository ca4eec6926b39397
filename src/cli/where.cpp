/*
 * Decides whether JSON rows satisfy a WhereClause, and uses that to filter rows or to gather their
 * "_id" texts. filter_rows and collect_matching_ids go through clause_holds, which looks up each
 * condition's field and passes it to the header's clause_holds_on. That in turn calls
 * eval_condition_on once per condition, and eval_condition does the same for a single condition.
 * Equality goes through values_equal and the ordering operators through compare, so the rules for
 * mixed kinds live only in those two helpers.
 */
#include "cli/where.h"

#include "util/number_text.h"
#include "util/text_case.h"

namespace norvane::cli {
namespace {

using nlohmann::json;

// Callers test is_string first, because the library throws when the value is not a string.
const std::string& text_of(const json& v) { return v.get_ref<const std::string&>(); }

// A text that does not parse as a decimal gives false, so "abc" never equals a number, while "30"
// equals 30.
bool text_equals_number(const json& text, double number) {
  auto parsed = util::parse_decimal_double(text_of(text));
  return parsed && *parsed == number;
}

enum class Order { Less, Equal, Greater, Unordered };

// Numbers with numbers, texts with texts; everything else has no order.
Order compare(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    if (x < y) return Order::Less;
    if (x > y) return Order::Greater;
    if (x == y) return Order::Equal;
    // A NaN on either side fails all three tests above and lands here, so every ordering operator
    // is false for it.
    return Order::Unordered;
  }
  if (a.is_string() && b.is_string()) {
    const int c = text_of(a).compare(text_of(b));
    return c < 0 ? Order::Less : (c > 0 ? Order::Greater : Order::Equal);
  }
  return Order::Unordered;
}

}  // namespace

// Pairs not caught by the branches below, such as null with null or arrays and objects, fall to
// the library's own equality. No branch converts a boolean, so a boolean never equals a number or
// a text.
bool values_equal(const json& value, const json& literal) {
  if (value.is_boolean() && literal.is_boolean()) return value.get<bool>() == literal.get<bool>();
  if (value.is_number() && literal.is_number()) return value.get<double>() == literal.get<double>();
  if (value.is_number() && literal.is_string()) return text_equals_number(literal, value.get<double>());
  if (value.is_string() && literal.is_number()) return text_equals_number(value, literal.get<double>());
  if (value.is_string() && literal.is_string()) return util::equal_ignoring_case(text_of(value), text_of(literal));
  return value == literal;
}

bool eval_condition(const json& row, const Condition& condition) {
  // A row that is not an object fails every operator, NotEqual included.
  if (!row.is_object()) return false;
  auto it = row.find(condition.field);
  return eval_condition_on(it == row.end() ? nullptr : &*it, condition);
}

bool eval_condition_on(const json* field_value, const Condition& condition) {
  // A missing field is false for every operator, NotEqual and Contains included, so `name != 'x'`
  // skips rows that have no name.
  if (field_value == nullptr) return false;
  const json& value = *field_value;
  const json& literal = condition.value;
  switch (condition.op) {
    case CompareOp::Equal: return values_equal(value, literal);
    case CompareOp::NotEqual: return !values_equal(value, literal);
    case CompareOp::Less: return compare(value, literal) == Order::Less;
    case CompareOp::Greater: return compare(value, literal) == Order::Greater;
    case CompareOp::LessEqual: {
      const Order o = compare(value, literal);
      return o == Order::Less || o == Order::Equal;
    }
    case CompareOp::GreaterEqual: {
      const Order o = compare(value, literal);
      return o == Order::Greater || o == Order::Equal;
    }
    case CompareOp::Contains:
      // Both sides must be text here; a number that holds the same digits does not match.
      return value.is_string() && literal.is_string() && util::contains_ignoring_case(text_of(value), text_of(literal));
  }
  return false;
}

bool clause_holds(const json& row, const WhereClause& clause) {
  // The lookup is done per condition index, so a non-object row yields nullptr for every condition
  // and the clause is false whatever its connectors.
  return clause_holds_on(clause, [&](size_t i) -> const json* {
    if (!row.is_object()) return nullptr;
    auto it = row.find(clause.conditions[i].field);
    return it == row.end() ? nullptr : &*it;
  });
}

std::vector<json> filter_rows(std::vector<json> rows, const WhereClause& clause) {
  std::vector<json> kept;
  // Rows are taken by value and the matching ones are moved out, so the result keeps input order
  // without copying any row.
  for (auto& row : rows) {
    if (clause_holds(row, clause)) kept.push_back(std::move(row));
  }
  return kept;
}

std::vector<std::string> collect_matching_ids(const std::vector<json>& rows, const std::optional<WhereClause>& clause) {
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    // With no clause every row passes here, and only the object and "_id" checks below drop rows.
    if (clause && !clause_holds(row, *clause)) continue;
    if (!row.is_object()) continue;
    auto it = row.find("_id");
    if (it != row.end() && it->is_string()) ids.push_back(text_of(*it));
  }
  return ids;
}

}  // namespace norvane::cli
