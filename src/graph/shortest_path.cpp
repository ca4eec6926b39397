// Least-cost paths: Dijkstra's search over outgoing edges, each edge costing edge_cost()
// of its properties. Edges whose cost is nothing (negative or non-finite weight) are
// never followed, which keeps every search finite.
#include <algorithm>
#include <limits>
#include <memory>
#include <queue>
#include <unordered_map>

#include "graph/graph_store.h"

namespace norvane::graph {
namespace {

struct QueueEntry {
  double cost;
  std::string node_id;
  bool operator>(const QueueEntry& other) const { return cost > other.cost; }
};

struct Predecessor {
  std::string node_id;
  std::shared_ptr<const GraphEdge> edge;  // the edge as it was when first used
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
    const QueueEntry entry = queue.top();
    queue.pop();
    if (entry.node_id == to_id) break;
    if (entry.cost > best_cost.at(entry.node_id)) continue;  // superseded by a cheaper entry
    visit_outgoing(entry.node_id, edge_type, [&](const StoredEdge& stored) {
      if (!stored.cost) return;
      const double reached = entry.cost + *stored.cost;
      const std::string& next = stored.edge->to_id;
      auto known = best_cost.find(next);
      if (reached >= (known == best_cost.end() ? kUnreached : known->second)) return;
      if (known == best_cost.end()) {
        best_cost.emplace(next, reached);
      } else {
        known->second = reached;
      }
      predecessors.insert_or_assign(next, Predecessor{entry.node_id, stored.edge});
      queue.push(QueueEntry{reached, next});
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
    path.edges.push_back(*predecessor->second.edge);
    current = predecessor->second.node_id;
  }
  if (auto start = get_node(from_id)) path.nodes.push_back(std::move(*start));
  std::reverse(path.nodes.begin(), path.nodes.end());
  std::reverse(path.edges.begin(), path.edges.end());
  path.total_hops = path.edges.size();
  return path;
}

}  // namespace norvane::graph
