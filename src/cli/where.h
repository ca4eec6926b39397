// WHERE evaluation of the statement language: which rows (JSON values, normally objects)
// a `WhereClause` selects. Conditions combine strictly left to right without precedence;
// a condition on a field the row lacks is false whatever its operator.
//
// Equality is loose across kinds (a number equals a text that reads as that number;
// texts compare ignoring case). The ordering operators compare numbers with numbers and
// texts with texts (by bytes); for any other pair of kinds `<`, `>`, `<=` and `>=` are all
// false, so `age <= 30` never picks rows whose age is a text or null. A clause without
// conditions selects nothing: an empty WHERE must never mean "every row".
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/statement.h"

namespace norvane::cli {

bool clause_holds(const nlohmann::json& row, const WhereClause& clause);

// A condition tested on the field's value alone (nullptr: the row lacks the field), for
// readers that take the fields out of the stored text.
bool eval_condition_on(const nlohmann::json* value, const Condition& condition);

// clause_holds with the value of condition i's field given by `value_of(i)`.
template <class ValueOf>
bool clause_holds_on(const WhereClause& clause, ValueOf&& value_of) {
  if (clause.conditions.empty()) return false;
  bool result = eval_condition_on(value_of(size_t{0}), clause.conditions[0]);
  for (size_t i = 1; i <= clause.connectors.size(); ++i) {
    if (i >= clause.conditions.size()) continue;  // a trailing connector has no condition
    const bool next = eval_condition_on(value_of(i), clause.conditions[i]);
    result = clause.connectors[i - 1] == LogicalOp::And ? (result && next) : (result || next);
  }
  return result;
}

std::vector<nlohmann::json> filter_rows(std::vector<nlohmann::json> rows, const WhereClause& clause);

// The text "_id" of every matching row, in row order (every row when `clause` is absent);
// rows without a text "_id" give nothing.
std::vector<std::string> collect_matching_ids(const std::vector<nlohmann::json>& rows,
                                              const std::optional<WhereClause>& clause);

bool eval_condition(const nlohmann::json& row, const Condition& condition);

bool values_equal(const nlohmann::json& value, const nlohmann::json& literal);

}  // namespace norvane::cli
