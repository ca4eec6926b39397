/*
 * Reads and writes the graph file, a JSON object with node and edge lists, two type-name lists and
 * two counters. Writing joins already-encoded record texts after one reservation sized from their
 * lengths; encode_graph_data first renders each record into its own string and passes views of
 * them to append_graph_file. Reading streams: each element of "nodes" and "edges" goes to a
 * callback as the parser reaches it, read_node or read_edge moves its strings and properties out,
 * and the rest of the document is checked afterwards. Errors are returned as text prefixed with
 * the field they concern.
 */
#include "graph/graph_file.h"

#include <cstring>
#include <initializer_list>
#include <tuple>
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
  // Only the array form is length-checked, so a three-element GraphEdge gives "invalid length 3,
  // expected struct GraphEdge with 5 elements".
  if (value.is_array() && value.size() != fields.size()) {
    return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " +
                           std::string(name) + " with " + std::to_string(fields.size()) + " elements");
  }
  return RecordReader::open(value, fields, name);
}

// The text of `field` (at `position` in the array form), taken over from the parsed
// document.
std::expected<std::string, std::string> take_text(const RecordReader& record, nlohmann::json& value,
                                                  std::string_view field, size_t position) {
  auto found = record.require(field);
  if (!found) return std::unexpected(found.error());
  if (!found->get().is_string()) return std::unexpected("field `" + std::string(field) + "`: expected a string");
  // The string is moved out of the parsed document rather than copied; the is_string check above
  // keeps get_ref from throwing.
  return std::move(util::owned_field(value, field, position).get_ref<std::string&>());
}

// The properties (at `position` in the array form), taken over from the parsed document.
std::expected<nlohmann::json, std::string> take_properties(const RecordReader& record, nlohmann::json& value,
                                                           size_t position) {
  auto found = record.require("properties");
  if (!found) return std::unexpected(found.error());
  // Properties are moved out whatever their JSON type; only their presence is required.
  return std::move(util::owned_field(value, "properties", position));
}

std::expected<GraphNode, std::string> read_node(nlohmann::json& value) {
  auto record = open_record(value, {"id", "node_type", "properties"}, "GraphNode");
  if (!record) return std::unexpected(record.error());
  GraphNode node;
  // Each tuple holds field name, destination and array position, the positions following the field
  // order given to open_record.
  for (auto [field, target, position] : {std::tuple{"id", &node.id, 0}, std::tuple{"node_type", &node.node_type, 1}}) {
    auto text = take_text(*record, value, field, position);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  auto properties = take_properties(*record, value, 2);
  if (!properties) return std::unexpected(properties.error());
  node.properties = std::move(*properties);
  return node;
}

std::expected<GraphEdge, std::string> read_edge(nlohmann::json& value) {
  auto record = open_record(value, {"id", "edge_type", "from_id", "to_id", "properties"}, "GraphEdge");
  if (!record) return std::unexpected(record.error());
  GraphEdge edge;
  // Positions 0 to 3 follow the order passed to open_record above, with properties last at
  // position 4.
  for (auto [field, target, position] :
       {std::tuple{"id", &edge.id, 0}, std::tuple{"edge_type", &edge.edge_type, 1},
        std::tuple{"from_id", &edge.from_id, 2}, std::tuple{"to_id", &edge.to_id, 3}}) {
    auto text = take_text(*record, value, field, position);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  auto properties = take_properties(*record, value, 4);
  if (!properties) return std::unexpected(properties.error());
  edge.properties = std::move(*properties);
  return edge;
}

// The list of type names `field`.
std::expected<std::vector<std::string>, std::string> read_names(const RecordReader& document,
                                                                std::string_view field) {
  auto list = document.require(field);
  if (!list) return std::unexpected(list.error());
  // Unlike the records, type names are copied, since the document is only read here.
  if (!list->get().is_array()) return std::unexpected("field `" + std::string(field) + "`: expected a sequence");
  std::vector<std::string> out;
  out.reserve(list->get().size());
  for (const auto& element : list->get()) {
    // A number in the list, for example, gives "field `node_types`: invalid type: number, expected
    // a string".
    if (!element.is_string()) {
      return std::unexpected("field `" + std::string(field) + "`: invalid type: " + element.type_name() +
                             ", expected a string");
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

// Each name is written as an escaped JSON string, so names a and b give ["a","b"].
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
  // Counts 2 for the brackets and one comma slot per record, one more than is written: records of
  // 5 and 7 bytes reserve 16 but fill 15, and the length returned below trims the spare byte; no
  // records gives "[]".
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
  // 128 covers the fixed keys, the two type-list brackets and both counters at full length; each
  // type name counts 3 for its quotes and comma, so names needing escapes can still make later
  // appends grow the string.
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
  // The texts live in these vectors so the string_views pushed into parts stay valid until
  // append_graph_file runs; both are sized up front and never resized, so no view is invalidated.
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
  // The type lists become views into data's own names, valid for this call.
  parts.node_types.assign(data.node_types.begin(), data.node_types.end());
  parts.edge_types.assign(data.edge_types.begin(), data.edge_types.end());
  parts.node_counter = data.node_counter;
  parts.edge_counter = data.edge_counter;
  std::string out;
  append_graph_file(out, parts);
  return out;
}

std::expected<GraphData, std::string> parse_graph_file(std::string_view text) {
  GraphData records;
  // Gathers the streamed records, then moves them into the result, whose nodes and edges the
  // streaming overload leaves empty.
  auto data = parse_graph_file(text, {.node = [&](GraphNode&& node) { records.nodes.push_back(std::move(node)); },
                                      .edge = [&](GraphEdge&& edge) { records.edges.push_back(std::move(edge)); }});
  if (!data) return data;
  data->nodes = std::move(records.nodes);
  data->edges = std::move(records.edges);
  return data;
}

std::expected<GraphData, std::string> parse_graph_file(std::string_view text, const GraphRecordSink& sink) {
  // Each node and edge record is read as soon as the text holding it is parsed, its values
  // taken over: the document never stands whole in memory as JSON values.
  GraphData data;
  // The list index, 0 for nodes or 1 for edges, tells the callback which reader to use.
  static constexpr util::TakenList kRecordLists[] = {{"nodes", 0}, {"edges", 1}};
  const util::TakeElement take = [&](size_t list, nlohmann::json& element) -> std::expected<void, std::string> {
    if (list == 0) {
      auto node = read_node(element);
      if (!node) return std::unexpected("field `nodes`: " + node.error());
      sink.node(std::move(*node));
    } else {
      auto edge = read_edge(element);
      if (!edge) return std::unexpected("field `edges`: " + edge.error());
      sink.edge(std::move(*edge));
    }
    return {};
  };
  // Duplicate keys are rejected, and the depth limit means properties nesting deeper than
  // kMaxPropertiesDepth inside a record fail the parse.
  auto json = util::parse_json_taking_lists(
      text, {.reject_duplicate_keys = true, .max_depth = kRecordNestingAboveProperties + kMaxPropertiesDepth},
      kRecordLists, take);
  if (!json) return std::unexpected(json.error());
  // The document itself goes through open_record, so in array form it must have exactly these six
  // values.
  auto document = open_record(*json, {"nodes", "edges", "node_types", "edge_types", "node_counter", "edge_counter"},
                              "GraphData");
  if (!document) return std::unexpected(document.error());
  // Their records were read above; an object in their place (records keyed by id) is not.
  for (const std::string_view field : {"nodes", "edges"}) {
    auto list = document->require(field);
    if (!list) return std::unexpected(list.error());
    // "nodes": {"n1": {...}}, for example, fails here with "field `nodes`: expected a sequence".
    if (!list->get().is_array()) return std::unexpected("field `" + std::string(field) + "`: expected a sequence");
  }
  // The checks run in this order, so a document with several faults reports the first one met:
  // lists, then node_types, edge_types and the counters.
  auto node_types = read_names(*document, "node_types");
  if (!node_types) return std::unexpected(node_types.error());
  data.node_types = std::move(*node_types);
  auto edge_types = read_names(*document, "edge_types");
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

// Counts levels of arrays and objects: a scalar is 0, [] or {} is 1, and {"a":[1]} is 2.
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
    // Children are pushed with their parent's level; a child adds a level only if it is itself
    // structured when popped.
    for (const auto& child : *current) pending.emplace_back(&child, inner);
  }
  return deepest;
}

}  // namespace norvane::graph
