// Graph exports: nodes, edges, their type registries, MATCH queries and least-cost paths,
// on the handle's graph store (opened on first use, after the arguments are accepted).
#include "ffi/export_guard.h"
#include "ffi/model_exports_support.h"
#include "graph/graph_store.h"
#include "graph/match_query.h"
#include "norvane_db.h"
#include "util/json_reader.h"

using namespace norvane;
using namespace norvane::ffi;

extern "C" {

NORVANE_API char* norvane_create_node(NorvaneHandle* handle, const char* type_name, const char* properties_json) {
  // Any handle fault, not only NULL, is answered with this export's fixed message, after the last
  // error has been cleared.
  return with_handle<char*>(handle, null_handle_rule("norvane_create_node: null handle"), nullptr,
                            [&](DbHandle& h) -> char* {
    // A NULL type_name is checked here first, so it gets this message rather than require_text's
    // message about invalid bytes.
    if (type_name == nullptr) {
      set_last_error_message("norvane_create_node: null type_name");
      return nullptr;
    }
    const auto type = require_text(type_name, "norvane_create_node: invalid type_name bytes");
    if (!type) return nullptr;
    // Properties that are missing or not JSON become an empty object.
    auto parsed = util::parse_json(from_c_string(properties_json).value_or("{}"));
    // JSON that is not an object, such as [1,2], is passed to create_node unchanged. Only a
    // missing or unparsable argument becomes {}.
    nlohmann::json properties = parsed ? std::move(*parsed) : nlohmann::json::object();
    auto id = h.graph_store().create_node(*type, std::move(properties));
    if (!id) {
      set_last_error_message(id.error());
      return nullptr;
    }
    return to_c_string(*id);
  });
}

NORVANE_API char* norvane_create_edge(NorvaneHandle* handle, const char* type_name, const char* from_node_id,
                                      const char* to_node_id, const char* properties_json) {
  // Unlike norvane_create_node, properties_json is required here and must parse. Bad JSON fails
  // with "invalid JSON: " followed by the parser's reason.
  return with_handle<char*>(handle, kNullHandleRule, nullptr, [&](DbHandle& h) -> char* {
    // The arguments are checked in order (type, from, to, properties), and only the first one that
    // fails sets the last error.
    const auto type = require_text(type_name, "null type_name");
    if (!type) return nullptr;
    const auto from = require_text(from_node_id, "null from_node_id");
    if (!from) return nullptr;
    const auto to = require_text(to_node_id, "null to_node_id");
    if (!to) return nullptr;
    const auto props_text = require_text(properties_json, "null properties_json");
    if (!props_text) return nullptr;
    auto properties = util::parse_json(*props_text);
    if (!properties) {
      set_last_error_message("invalid JSON: " + properties.error());
      return nullptr;
    }
    auto id = h.graph_store().create_edge(*type, *from, *to, std::move(*properties));
    if (!id) {
      set_last_error_message(id.error());
      return nullptr;
    }
    return to_c_string(*id);
  });
}

// Shared by the node and edge type exports: `node` picks the registry. The result is 0 on success,
// or -1 with the store's message.
static int32_t register_type(DbHandle& h, const char* type_name, bool node) {
  const auto name = require_text(type_name, "null type_name");
  if (!name) return -1;
  auto done = node ? h.graph_store().create_node_type(*name) : h.graph_store().create_edge_type(*name);
  if (!done) {
    set_last_error_message(done.error());
    return -1;
  }
  return 0;
}

NORVANE_API int32_t norvane_create_node_type(NorvaneHandle* handle, const char* type_name) {
  return with_handle<int32_t>(handle, kNullHandleRule, -1, [&](DbHandle& h) { return register_type(h, type_name, true); });
}

NORVANE_API int32_t norvane_create_edge_type(NorvaneHandle* handle, const char* type_name) {
  return with_handle<int32_t>(handle, kNullHandleRule, -1, [&](DbHandle& h) { return register_type(h, type_name, false); });
}

NORVANE_API int32_t norvane_delete_node(NorvaneHandle* handle, const char* node_id) {
  return with_handle<int32_t>(handle, kNullHandleRule, -1, [&](DbHandle& h) -> int32_t {
    const auto id = require_text(node_id, "null node_id");
    if (!id) return -1;
    // The result carries two kinds of failure: a store error, and false when no node had this id.
    // Both answer -1, with different messages.
    auto existed = h.graph_store().delete_node(*id);
    if (!existed) {
      set_last_error_message(existed.error());
      return -1;
    }
    if (!*existed) {
      // For example, the id "n7" gives "node 'n7' not found".
      set_last_error_message("node '" + *id + "' not found");
      return -1;
    }
    return 0;
  });
}

NORVANE_API char* norvane_list_nodes(NorvaneHandle* handle, const char* node_type) {
  return with_handle<char*>(handle, kNullHandleRule, nullptr, [&](DbHandle& h) -> char* {
    // When no type text is obtained, filter stays empty and list_nodes is called without a type
    // filter.
    const auto type = optional_nonempty_text(node_type);
    std::optional<std::string_view> filter;
    // filter views the string held by `type`, which lives until the lambda returns, so the view is
    // still valid during list_nodes.
    if (type) filter = *type;
    return to_c_string(graph::GraphNode::serialize_list_json(h.graph_store().list_nodes(filter)));
  });
}

NORVANE_API char* norvane_graph_traverse(NorvaneHandle* handle, const char* match_query) {
  return with_handle<char*>(handle, kNullHandleRule, nullptr, [&](DbHandle& h) -> char* {
    const auto text = require_text(match_query, "null match_query");
    if (!text) return nullptr;
    // Only the parse can fail here. execute_match's rows are serialized directly, with no error
    // path.
    auto query = graph::MatchQuery::parse(*text);
    if (!query) {
      set_last_error_message("parse error: " + query.error());
      return nullptr;
    }
    return to_c_string(graph::MatchRow::serialize_list_json(h.graph_store().execute_match(*query)));
  });
}

NORVANE_API char* norvane_shortest_path(NorvaneHandle* handle, const char* from_node_id, const char* to_node_id,
                                        const char* edge_type) {
  return with_handle<char*>(handle, kNullHandleRule, nullptr, [&](DbHandle& h) -> char* {
    const auto from = require_text(from_node_id, "null from_node_id");
    if (!from) return nullptr;
    const auto to = require_text(to_node_id, "null to_node_id");
    if (!to) return nullptr;
    const auto type = optional_nonempty_text(edge_type);
    std::optional<std::string_view> filter;
    if (type) filter = *type;
    // Any empty result is reported the same way. For example, "a" to "b" gives "no path from 'a'
    // to 'b'".
    auto path = h.graph_store().shortest_path(*from, *to, filter);
    if (!path) {
      set_last_error_message("no path from '" + *from + "' to '" + *to + "'");
      return nullptr;
    }
    return to_c_string(path->serialize_json());
  });
}

}  // extern "C"
