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

std::vector<nlohmann::json> filter_rows(std::vector<nlohmann::json> rows, const WhereClause& clause);

// The text "_id" of every matching row, in row order (every row when `clause` is absent);
// rows without a text "_id" give nothing.
std::vector<std::string> collect_matching_ids(const std::vector<nlohmann::json>& rows,
                                              const std::optional<WhereClause>& clause);

bool eval_condition(const nlohmann::json& row, const Condition& condition);

bool values_equal(const nlohmann::json& value, const nlohmann::json& literal);

}  // namespace norvane::cli
