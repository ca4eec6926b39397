// The graph file "_graph.json": its persisted form (`GraphData`), the strict reader and
// the writer. The file is one compact object with the members "nodes", "edges",
// "node_types", "edge_types", "node_counter", "edge_counter" in this order. The reader
// also takes the six values as an array in that order, records as objects (members in
// any order, unknown ones skipped, each required one exactly once) or as arrays of
// exactly their fields; anything else fails the whole document.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph_records.h"

namespace norvane::graph {

inline constexpr std::string_view kGraphFileName = "_graph.json";

// Deepest nesting of a properties value the store accepts and its file reader reads
// back ({} is 1, {"a":[]} is 2, a scalar 0). Bounded so that no stored value can be too
// deep to load again, and no file can drive the reader's copies into the stack limit.
inline constexpr size_t kMaxPropertiesDepth = 128;

struct GraphData {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::vector<std::string> node_types;
  std::vector<std::string> edge_types;
  uint64_t node_counter = 0;
  uint64_t edge_counter = 0;

  bool operator==(const GraphData&) const = default;
};

// The pieces of a file whose records are already written in record form.
struct GraphFileParts {
  std::vector<std::string_view> node_records;
  std::vector<std::string_view> edge_records;
  std::vector<std::string_view> node_types;
  std::vector<std::string_view> edge_types;
  uint64_t node_counter = 0;
  uint64_t edge_counter = 0;
};

// Appends the file text of `parts` to `out`: the kept records are copied as they are,
// only the type lists and counters are printed.
void append_graph_file(std::string& out, const GraphFileParts& parts);
// The file text of `data`, every record printed from its fields.
std::string encode_graph_data(const GraphData& data);

// Reads a whole file text; the error says what did not match.
std::expected<GraphData, std::string> parse_graph_file(std::string_view text);

// Where a reader hands each node and each edge, in file order, as soon as it is read.
struct GraphRecordSink {
  std::function<void(GraphNode&&)> node;
  std::function<void(GraphEdge&&)> edge;
};
// The same, handing the records to `sink` instead of keeping them: the result holds the
// type names and counters only. After an error, what was handed over is no graph.
std::expected<GraphData, std::string> parse_graph_file(std::string_view text, const GraphRecordSink& sink);

// Nesting depth of a JSON value, as kMaxPropertiesDepth counts it.
size_t json_nesting_depth(const nlohmann::json& value);

}  // namespace norvane::graph
