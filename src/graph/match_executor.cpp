// Runs a parsed MATCH query against the store: source candidates by label and
// conditions, then, with a relation, one outgoing edge and its target per row.
#include <algorithm>

#include "graph/graph_store.h"
#include "util/json_writer.h"

namespace norvane::graph {
namespace {

// A property's text as a MATCH literal sees it: strings as they are, numbers as the JSON
// writer writes them (30, -4, 1.5, 30.0, 1e20), booleans as true/false.
bool condition_holds(const MatchCondition& condition, const GraphNode& node) {
  // A node whose properties are not an object, or that lacks the member, never matches, whatever
  // the literal.
  if (!node.properties.is_object()) return false;
  const auto member = node.properties.find(condition.property);
  if (member == node.properties.end()) return false;
  switch (member->type()) {
    case nlohmann::json::value_t::string:
      // Exact byte comparison, with no trimming or case folding.
      return member->get_ref<const std::string&>() == condition.value;
    case nlohmann::json::value_t::number_integer:
      // Integers compare by their decimal text: 30 matches "30" but not "30.0" or "+30".
      return std::to_string(member->get<int64_t>()) == condition.value;
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(member->get<uint64_t>()) == condition.value;
    case nlohmann::json::value_t::number_float:
      // A float 30.0 is written as "30.0", so it matches "30.0" but not "30".
      return util::format_json_double(member->get<double>()) == condition.value;
    case nlohmann::json::value_t::boolean:
      return condition.value == (member->get<bool>() ? "true" : "false");
    default:
      // Null, array and object values never match.
      return false;
  }
}

std::vector<const MatchCondition*> conditions_on(const MatchQuery& query, std::string_view variable) {
  std::vector<const MatchCondition*> out;
  for (const auto& condition : query.conditions) {
    // A condition on a variable that names no pattern is never collected and has no effect.
    if (condition.variable == variable) out.push_back(&condition);
  }
  return out;
}

bool all_hold(const std::vector<const MatchCondition*>& conditions, const GraphNode& node) {
  return std::all_of(conditions.begin(), conditions.end(),
                     [&](const MatchCondition* condition) { return condition_holds(*condition, node); });
}

nlohmann::json node_form(const GraphNode& node) {
  // Results name the members "type", "from" and "to", unlike the record form in the file.
  return nlohmann::json{{"id", node.id}, {"type", node.node_type}, {"properties", node.properties}};
}

nlohmann::json edge_form(const GraphEdge& edge) {
  return nlohmann::json{{"id", edge.id},
                        {"type", edge.edge_type},
                        {"from", edge.from_id},
                        {"to", edge.to_id},
                        {"properties", edge.properties}};
}

}  // namespace

std::vector<MatchRow> GraphStore::execute_match(const MatchQuery& query) const {
  const std::string& source_variable = query.source.variable;
  const auto source_conditions = conditions_on(query, source_variable);
  std::optional<std::string_view> source_label;
  if (query.source.label) source_label = *query.source.label;
  const auto candidates =
      select_nodes(source_label, [&](const GraphNode& node) { return all_hold(source_conditions, node); });

  std::vector<MatchRow> rows;
  if (!query.relation) {
    // Without a relation the RETURN list is not applied and a target is ignored.
    rows.reserve(candidates.size());
    for (const auto& candidate : candidates) rows.push_back(MatchRow{{{source_variable, node_form(candidate)}}});
    return rows;
  }

  std::optional<std::string_view> relation_label;
  if (query.relation->label) relation_label = *query.relation->label;
  const auto target_conditions =
      query.target ? conditions_on(query, query.target->variable) : std::vector<const MatchCondition*>{};
  // return_vars always has at least one entry after MatchQuery::parse: a RETURN clause gives one
  // item or more, and without one the source variable is added.
  const bool keep_all = query.return_vars.front() == "*";
  const auto returned = [&](const std::string& name) {
    return keep_all || std::find(query.return_vars.begin(), query.return_vars.end(), name) != query.return_vars.end();
  };

  for (const auto& candidate : candidates) {
    for (const auto& edge : outgoing_edges(candidate.id, relation_label)) {
      const auto target = get_node(edge.to_id);
      // The target is looked up after the edge list was copied, so a node removed in between drops
      // that row rather than failing.
      if (!target) continue;
      if (query.target && query.target->label && target->node_type != *query.target->label) continue;
      if (query.target && !all_hold(target_conditions, *target)) continue;
      MatchRow row;
      // Each binding is added only when its variable is listed: "RETURN x", naming no pattern
      // variable, gives one empty row per matching edge.
      if (returned(source_variable)) row.bindings.emplace_back(source_variable, node_form(candidate));
      if (returned(query.relation->variable)) row.bindings.emplace_back(query.relation->variable, edge_form(edge));
      // Without a target pattern the target is found and checked for existence but never bound.
      if (query.target && returned(query.target->variable)) {
        row.bindings.emplace_back(query.target->variable, node_form(*target));
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace norvane::graph
