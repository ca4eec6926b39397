// The MATCH query language of the graph store: parsing of
//   MATCH (p:Label)-[r:REL]->(q:Label) WHERE p.name = "x" AND q.age = 30 RETURN p, q
// into a `MatchQuery`, and the result rows (`MatchRow`) with their JSON form. The
// grammar is positional: up to three bracketed parts, equality conditions joined by
// " AND ", and a comma-separated RETURN list. Running a query is
// `GraphStore::execute_match` (graph_store.h).
#pragma once
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvane::graph {

// One bracketed part: "p:Label" (variable and label), "p" (no label), "p:" (empty label).
struct NodePattern {
  std::string variable;
  std::optional<std::string> label;  // node type for nodes, edge type for the relation

  static NodePattern parse(std::string_view text);
  bool operator==(const NodePattern&) const = default;
};

// variable.property = value (quotes around the value removed).
struct MatchCondition {
  std::string variable;
  std::string property;
  std::string value;

  bool operator==(const MatchCondition&) const = default;
};

struct MatchQuery {
  NodePattern source;                   // empty variable, no label when the text has no "(...)"
  std::optional<NodePattern> relation;  // the "[...]" part
  std::optional<NodePattern> target;    // the "(...)" part after "->"
  std::vector<MatchCondition> conditions;
  std::vector<std::string> return_vars;  // never empty

  // Fails only for a text shorter than the six bytes of "MATCH ", misplaced brackets, or
  // a RETURN clause that begins inside the WHERE keyword.
  static std::expected<MatchQuery, std::string> parse(std::string_view text);
};

struct MatchRow {
  // (variable, node or edge form) in binding order: source, relation, target.
  std::vector<std::pair<std::string, nlohmann::json>> bindings;

  // [{"bindings":[["p",{...}],...]},...], compact; "[]" for no rows.
  static std::string serialize_list_json(std::span<const MatchRow> rows);
};

}  // namespace norvane::graph
