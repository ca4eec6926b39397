// A least-cost path found by `GraphStore::shortest_path` (graph_store.h) and its JSON
// form {"nodes":[...],"edges":[...],"total_hops":n}, nodes and edges in record form.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "graph/graph_records.h"

namespace norvane::graph {

struct PathResult {
  std::vector<GraphNode> nodes;  // start node first; edge i leads from node i to node i + 1
  std::vector<GraphEdge> edges;  // in path order
  uint64_t total_hops = 0;       // number of edges

  std::string serialize_json() const;
};

}  // namespace norvane::graph
