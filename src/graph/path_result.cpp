/*
 * Builds a path's JSON by hand: the node list in GraphNode's list form, each edge as a record,
 * then the hop count.
 */
#include "graph/path_result.h"

namespace norvane::graph {

std::string PathResult::serialize_json() const {
  std::string out = "{\"nodes\":";
  out += GraphNode::serialize_list_json(nodes);
  out += ",\"edges\":[";
  for (size_t i = 0; i < edges.size(); ++i) {
    // Commas go only between records, so a path with no edges writes "edges":[].
    if (i > 0) out.push_back(',');
    append_edge_record(out, edges[i]);
  }
  out += "],\"total_hops\":";
  out += std::to_string(total_hops);
  out.push_back('}');
  return out;
}

}  // namespace norvane::graph
