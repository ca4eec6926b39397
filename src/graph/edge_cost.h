// What following an edge costs in a least-cost search: the number in its property
// "weight", 1 when there is no such number (no member, not a number, properties that are
// not an object), and nothing — the edge is never followed — when the weight is
// negative or not finite, so that every search ends.
#pragma once
#include <optional>

#include <nlohmann/json.hpp>

namespace norvane::graph {

std::optional<double> edge_cost(const nlohmann::json& properties);

}  // namespace norvane::graph
