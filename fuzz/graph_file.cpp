// Fuzzes the graph file reader: any bytes either fail to parse or give a graph whose
// written form reads back to the same text; the bytes are also loaded by a store as its
// file, which then must answer queries and paths and accept a change.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "graph/graph_file.h"
#include "graph/graph_store.h"
#include "util/atomic_file.h"

namespace {

const std::filesystem::path& work_dir() {
  static const auto dir =
      std::filesystem::temp_directory_path() / ("norvane_fuzz_graph_file_" + std::to_string(::getpid()));
  return dir;
}

void exercise_store(std::string_view bytes, const norvane::graph::GraphData* data) {
  std::filesystem::remove_all(work_dir());
  std::filesystem::create_directories(work_dir());
  const std::string path = (work_dir() / norvane::graph::kGraphFileName).string();
  if (!norvane::util::write_file_atomic(path, bytes)) return;
  norvane::graph::GraphStore store(work_dir().string());
  store.load();
  const auto nodes = store.list_nodes();
  if (!data && !nodes.empty()) std::abort();  // an unreadable file loads empty
  if (!nodes.empty()) {
    (void)store.shortest_path(nodes.front().id, nodes.back().id);
    (void)store.outgoing_edges(nodes.front().id);
  }
  if (auto query = norvane::graph::MatchQuery::parse("MATCH (a)-[r]->(b) RETURN *")) {
    (void)norvane::graph::MatchRow::serialize_list_json(store.execute_match(*query));
  }
  auto created = store.create_node("T", nlohmann::json::object());
  if (created && store.get_node(*created) == std::nullopt) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = norvane::graph::parse_graph_file(bytes);
  if (parsed) {
    const std::string written = norvane::graph::encode_graph_data(*parsed);
    auto again = norvane::graph::parse_graph_file(written);
    if (!again) std::abort();
    if (norvane::graph::encode_graph_data(*again) != written) std::abort();
  }
  exercise_store(bytes, parsed ? &*parsed : nullptr);
  return 0;
}
