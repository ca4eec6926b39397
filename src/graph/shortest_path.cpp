// Least-cost paths: Dijkstra's search over outgoing edges, the cost of an edge being its
// numeric "weight" (1 when it has none). Edges whose weight is negative or not finite are
// never followed, which keeps every search finite.
#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <unordered_map>

#include "graph/graph_store.h"

namespace norvane::graph {
namespace {

std::optional<double> edge_cost(const GraphEdge& edge) {
  if (!edge.properties.is_object()) return 1.0;
  const auto weight = edge.properties.find("weight");
  if (weight == edge.properties.end() || !weight->is_number()) return 1.0;
  const double cost = weight->get<double>();
  if (!std::isfinite(cost) || cost < 0) return std::nullopt;
  return cost;
}

struct QueueEntry {
  double cost;
  std::string node_id;
  bool operator>(const QueueEntry& other) const { return cost > other.cost; }
};

struct Predecessor {
  std::string node_id;
  GraphEdge edge;
};

}  // namespace

std::optional<PathResult> GraphStore::shortest_path(std::string_view from_id, std::string_view to_id,
                                                    std::optional<std::string_view> edge_type) const {
  constexpr double kUnreached = std::numeric_limits<double>::infinity();
  std::unordered_map<std::string, double> best_cost;
  std::unordered_map<std::string, Predecessor> predecessors;
  std::priority_queue<QueueEntry, std::vector<QueueEntry>, std::greater<>> queue;

  best_cost.emplace(std::string(from_id), 0.0);
  queue.push(QueueEntry{0.0, std::string(from_id)});
  while (!queue.empty()) {
    QueueEntry entry = queue.top();
    queue.pop();
    if (entry.node_id == to_id) break;
    if (entry.cost > best_cost[entry.node_id]) continue;  // superseded by a cheaper entry
    visit_outgoing(entry.node_id, edge_type, [&](const GraphEdge& edge) {
      const auto cost = edge_cost(edge);
      if (!cost) return;
      const double reached = entry.cost + *cost;
      const auto known = best_cost.find(edge.to_id);
      if (reached >= (known == best_cost.end() ? kUnreached : known->second)) return;
      best_cost[edge.to_id] = reached;
      predecessors.insert_or_assign(edge.to_id, Predecessor{entry.node_id, edge});
      queue.push(QueueEntry{reached, edge.to_id});
    });
  }
  if (!best_cost.contains(std::string(to_id))) return std::nullopt;

  // Walk back from the end. The predecessors form a tree rooted at the start, so the walk
  // takes at most one step per recorded predecessor; the bound guards that promise.
  PathResult path;
  std::string current(to_id);
  for (size_t steps = 0; current != from_id; ++steps) {
    if (steps > predecessors.size()) return std::nullopt;
    if (auto node = get_node(current)) path.nodes.push_back(std::move(*node));
    const auto predecessor = predecessors.find(current);
    if (predecessor == predecessors.end()) break;
    path.edges.push_back(predecessor->second.edge);
    current = predecessor->second.node_id;
  }
  if (auto start = get_node(from_id)) path.nodes.push_back(std::move(*start));
  std::reverse(path.nodes.begin(), path.nodes.end());
  std::reverse(path.edges.begin(), path.edges.end());
  path.total_hops = path.edges.size();
  return path;
}

}  // namespace norvane::graph
