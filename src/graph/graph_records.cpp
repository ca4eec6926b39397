/*
 * Appends nodes and edges in their compact record form: fixed member names with escaped string
 * values and written properties, added to the caller's string. The list serializer wraps node
 * records in a JSON array.
 */
#include "graph/graph_records.h"

#include "util/json_writer.h"

namespace norvane::graph {

void append_node_record(std::string& out, const GraphNode& node) {
  out += "{\"id\":";
  util::append_json_string(out, node.id);
  out += ",\"node_type\":";
  util::append_json_string(out, node.node_type);
  out += ",\"properties\":";
  util::append_json(out, node.properties);
  out.push_back('}');
}

void append_edge_record(std::string& out, const GraphEdge& edge) {
  out += "{\"id\":";
  util::append_json_string(out, edge.id);
  out += ",\"edge_type\":";
  util::append_json_string(out, edge.edge_type);
  out += ",\"from_id\":";
  util::append_json_string(out, edge.from_id);
  out += ",\"to_id\":";
  util::append_json_string(out, edge.to_id);
  out += ",\"properties\":";
  util::append_json(out, edge.properties);
  out.push_back('}');
}

std::string GraphNode::serialize_list_json(std::span<const GraphNode> nodes) {
  std::string out;
  // Only a starting size; the string grows as records are appended.
  out.reserve(128);
  out.push_back('[');
  for (size_t i = 0; i < nodes.size(); ++i) {
    // A comma before every record but the first: one node gives [{...}] and none gives [].
    if (i > 0) out.push_back(',');
    append_node_record(out, nodes[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace norvane::graph
