#include "graph/graph_file.h"

#include <cstring>
#include <initializer_list>
#include <utility>

#include "util/json_reader.h"
#include "util/json_writer.h"

namespace norvane::graph {
namespace {

using util::RecordReader;

// The document, a record in "nodes"/"edges", then its properties.
constexpr size_t kRecordNestingAboveProperties = 3;

// RecordReader accepts an array with missing or extra values; a record in array form
// must hold exactly its fields.
std::expected<RecordReader, std::string> open_record(const nlohmann::json& value,
                                                     std::initializer_list<std::string_view> fields,
                                                     std::string_view name) {
  if (value.is_array() && value.size() != fields.size()) {
    return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " +
                           std::string(name) + " with " + std::to_string(fields.size()) + " elements");
  }
  return RecordReader::open(value, fields, name);
}

std::expected<GraphNode, std::string> read_node(const nlohmann::json& value) {
  auto record = open_record(value, {"id", "node_type", "properties"}, "GraphNode");
  if (!record) return std::unexpected(record.error());
  auto id = record->text("id");
  if (!id) return std::unexpected(id.error());
  auto type = record->text("node_type");
  if (!type) return std::unexpected(type.error());
  auto properties = record->require("properties");
  if (!properties) return std::unexpected(properties.error());
  return GraphNode{std::move(*id), std::move(*type), properties->get()};
}

std::expected<GraphEdge, std::string> read_edge(const nlohmann::json& value) {
  auto record = open_record(value, {"id", "edge_type", "from_id", "to_id", "properties"}, "GraphEdge");
  if (!record) return std::unexpected(record.error());
  GraphEdge edge;
  for (auto [field, target] : {std::pair{"id", &edge.id}, std::pair{"edge_type", &edge.edge_type},
                               std::pair{"from_id", &edge.from_id}, std::pair{"to_id", &edge.to_id}}) {
    auto text = record->text(field);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  auto properties = record->require("properties");
  if (!properties) return std::unexpected(properties.error());
  edge.properties = properties->get();
  return edge;
}

template <class Record, class ReadOne>
std::expected<std::vector<Record>, std::string> read_list(const RecordReader& document, std::string_view field,
                                                          ReadOne read_one) {
  auto list = document.require(field);
  if (!list) return std::unexpected(list.error());
  if (!list->get().is_array()) return std::unexpected("field `" + std::string(field) + "`: expected a sequence");
  std::vector<Record> out;
  out.reserve(list->get().size());
  for (const auto& element : list->get()) {
    auto record = read_one(element);
    if (!record) return std::unexpected("field `" + std::string(field) + "`: " + record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

std::expected<std::string, std::string> read_name(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected a string");
  return value.get<std::string>();
}

void append_string_list(std::string& out, const std::vector<std::string_view>& names) {
  out.push_back('[');
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(',');
    util::append_json_string(out, names[i]);
  }
  out.push_back(']');
}

// Copies the records, comma-separated in brackets, into `out` resized once: the bulk of a
// file, so no per-record length checks.
void append_joined(std::string& out, const std::vector<std::string_view>& records) {
  size_t size = 2;
  for (auto record : records) size += record.size() + 1;
  const size_t start = out.size();
  out.resize_and_overwrite(start + size, [&](char* data, size_t) {
    char* at = data + start;
    *at++ = '[';
    for (size_t i = 0; i < records.size(); ++i) {
      if (i > 0) *at++ = ',';
      std::memcpy(at, records[i].data(), records[i].size());
      at += records[i].size();
    }
    *at++ = ']';
    return static_cast<size_t>(at - data);
  });
}

}  // namespace

void append_graph_file(std::string& out, const GraphFileParts& parts) {
  size_t size = out.size() + 128;
  for (auto record : parts.node_records) size += record.size() + 1;
  for (auto record : parts.edge_records) size += record.size() + 1;
  for (auto name : parts.node_types) size += name.size() + 3;
  for (auto name : parts.edge_types) size += name.size() + 3;
  out.reserve(size);
  out += "{\"nodes\":";
  append_joined(out, parts.node_records);
  out += ",\"edges\":";
  append_joined(out, parts.edge_records);
  out += ",\"node_types\":";
  append_string_list(out, parts.node_types);
  out += ",\"edge_types\":";
  append_string_list(out, parts.edge_types);
  out += ",\"node_counter\":";
  out += std::to_string(parts.node_counter);
  out += ",\"edge_counter\":";
  out += std::to_string(parts.edge_counter);
  out.push_back('}');
}

std::string encode_graph_data(const GraphData& data) {
  std::vector<std::string> node_texts(data.nodes.size());
  std::vector<std::string> edge_texts(data.edges.size());
  GraphFileParts parts;
  for (size_t i = 0; i < data.nodes.size(); ++i) {
    append_node_record(node_texts[i], data.nodes[i]);
    parts.node_records.push_back(node_texts[i]);
  }
  for (size_t i = 0; i < data.edges.size(); ++i) {
    append_edge_record(edge_texts[i], data.edges[i]);
    parts.edge_records.push_back(edge_texts[i]);
  }
  parts.node_types.assign(data.node_types.begin(), data.node_types.end());
  parts.edge_types.assign(data.edge_types.begin(), data.edge_types.end());
  parts.node_counter = data.node_counter;
  parts.edge_counter = data.edge_counter;
  std::string out;
  append_graph_file(out, parts);
  return out;
}

std::expected<GraphData, std::string> parse_graph_file(std::string_view text) {
  auto json = util::parse_json(
      text, {.reject_duplicate_keys = true, .max_depth = kRecordNestingAboveProperties + kMaxPropertiesDepth});
  if (!json) return std::unexpected(json.error());
  auto document = open_record(*json, {"nodes", "edges", "node_types", "edge_types", "node_counter", "edge_counter"},
                              "GraphData");
  if (!document) return std::unexpected(document.error());

  GraphData data;
  auto nodes = read_list<GraphNode>(*document, "nodes", read_node);
  if (!nodes) return std::unexpected(nodes.error());
  data.nodes = std::move(*nodes);
  auto edges = read_list<GraphEdge>(*document, "edges", read_edge);
  if (!edges) return std::unexpected(edges.error());
  data.edges = std::move(*edges);
  auto node_types = read_list<std::string>(*document, "node_types", read_name);
  if (!node_types) return std::unexpected(node_types.error());
  data.node_types = std::move(*node_types);
  auto edge_types = read_list<std::string>(*document, "edge_types", read_name);
  if (!edge_types) return std::unexpected(edge_types.error());
  data.edge_types = std::move(*edge_types);
  auto node_counter = document->u64("node_counter");
  if (!node_counter) return std::unexpected(node_counter.error());
  data.node_counter = *node_counter;
  auto edge_counter = document->u64("edge_counter");
  if (!edge_counter) return std::unexpected(edge_counter.error());
  data.edge_counter = *edge_counter;
  return data;
}

size_t json_nesting_depth(const nlohmann::json& value) {
  // Iterative, so a value of any depth is measured without recursion.
  size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [current, depth] = pending.back();
    pending.pop_back();
    if (!current->is_structured()) continue;
    const size_t inner = depth + 1;
    if (inner > deepest) deepest = inner;
    for (const auto& child : *current) pending.emplace_back(&child, inner);
  }
  return deepest;
}

}  // namespace norvane::graph
