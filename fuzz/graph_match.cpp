// Fuzzes the MATCH parser and executor: any text either fails to parse with a message or
// runs against a small fixed graph and writes its rows as JSON.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "graph/graph_store.h"
#include "graph/match_query.h"

namespace {

using norvane::graph::GraphStore;

std::unique_ptr<GraphStore> make_graph() {
  const auto dir = std::filesystem::temp_directory_path() / ("norvane_fuzz_graph_match_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto store = std::make_unique<GraphStore>(dir.string());
  (void)store->create_node("Person", {{"name", "x"}, {"age", 30}, {"ok", true}});
  (void)store->create_node("Person", {{"name", "y"}, {"age", 2.5}});
  (void)store->create_node("City", nlohmann::json::array({1, 2}));
  (void)store->create_node("", "text");
  (void)store->create_edge("KNOWS", "node_1", "node_2", {{"weight", 2}});
  (void)store->create_edge("KNOWS", "node_2", "node_1", nlohmann::json::object());
  (void)store->create_edge("LIVES", "node_1", "node_3", nullptr);
  (void)store->create_edge("", "node_4", "node_4", "self");
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<GraphStore> graph = make_graph();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto query = norvane::graph::MatchQuery::parse(text);
  if (!query) {
    if (query.error().empty()) std::abort();  // a refusal always says why
    return 0;
  }
  if (query->return_vars.empty()) std::abort();
  const auto rows = graph->execute_match(*query);
  const std::string json = norvane::graph::MatchRow::serialize_list_json(rows);
  if (json.empty() || json.front() != '[' || json.back() != ']') std::abort();
  return 0;
}
