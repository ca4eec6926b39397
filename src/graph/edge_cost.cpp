/*
 * Gives an edge's cost in a least-cost search from its properties, so {"weight": 2.5} costs 2.5
 * and {"weight": -1} gives nothing.
 */
#include "graph/edge_cost.h"

#include <cmath>

namespace norvane::graph {

std::optional<double> edge_cost(const nlohmann::json& properties) {
  if (!properties.is_object()) return 1.0;
  const auto weight = properties.find("weight");
  if (weight == properties.end() || !weight->is_number()) return 1.0;
  const double cost = weight->get<double>();
  if (!std::isfinite(cost) || cost < 0) return std::nullopt;
  return cost;
}

}  // namespace norvane::graph
