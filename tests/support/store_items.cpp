/*
 * Walks the four stores of a handle one after another: graph nodes with each node's outgoing
 * edges, vector indexes read back from their own index files, every point of each series, and
 * every message of each topic from offset 0. Each thing found is filed under a prefixed key in one
 * sorted map. For indexes, series and topics it also gathers the lives of the name that their
 * contents show. An index file that does not parse, or a topic that does not poll, is added to
 * `faults` and skipped rather than ending the walk.
 */
#include "support/store_items.h"

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "ffi/db_handle.h"
#include "graph/graph_store.h"
#include "streaming/stream_store.h"
#include "timeseries/timeseries_store.h"
#include "util/atomic_file.h"
#include "vector/hnsw_index_file.h"
#include "vector/vector_store.h"

namespace norvane::testing {

std::string vector_text(std::span<const float> vector) {
  std::string out = "[";
  // Each number is written by nlohmann::json's dump, so {0.25f, 1.0f} gives "[0.25, 1.0]".
  for (size_t i = 0; i < vector.size(); ++i) out += (i > 0 ? ", " : "") + nlohmann::json(vector[i]).dump();
  return out + "]";
}

std::map<std::string, std::string> read_store_items(ffi::DbHandle& h, std::vector<std::string>& faults) {
  std::map<std::string, std::string> items;
  for (const auto& node : h.graph_store().list_nodes()) {
    items["node:" + node.id] = node.node_type + "|" + node.properties.dump();
    // Edges are found only from the nodes listed; keyed by id, an edge met twice is kept once.
    for (const auto& edge : h.graph_store().outgoing_edges(node.id)) {
      items["edge:" + edge.id] = edge.edge_type + "|" + edge.from_id + "|" + edge.to_id + "|" + edge.properties.dump();
    }
  }
  auto one_life = [&](const std::string& what, const std::set<std::string>& lives) {
    if (lives.size() > 1) faults.push_back(what + " mixes lives of its name");
  };
  for (const auto& index : h.vector_store().list_indexes()) {
    items["index:" + index.name] = "1";
    auto text = util::read_whole_file((h.vector_store().dir() / ("_vector_" + index.name + ".json")).string());
    if (!text) continue;  // never filled, as far as the files know
    auto contents = vector::parse_index_file(*text);
    if (!contents) {
      faults.push_back("the index file of " + index.name + " does not read: " + contents.error());
      continue;
    }
    std::set<std::string> lives;
    for (const auto id : contents->index.node_ids()) {
      items["vec:" + index.name + ":" + std::string(id)] = vector_text(*contents->index.vector_of(id));
      // Only ids starting "<name>-" count, and the life keeps everything up to the last dash, so
      // id "idx-3-7" of index "idx" gives "idx-3".
      if (id.starts_with(index.name + "-")) lives.insert(std::string(id.substr(0, id.rfind('-'))));
    }
    one_life("index " + index.name, lives);
  }
  for (const auto& def : h.timeseries_store().list()) {
    items["series:" + def.name] = "1";
    std::set<std::string> lives;
    for (const auto& point : h.timeseries_store().query(def.name, std::numeric_limits<int64_t>::min(),
                                                        std::numeric_limits<int64_t>::max())) {
      const std::string life = std::to_string(static_cast<int64_t>(point.fields.at("i")));
      items["pt:" + def.name + ":" + std::to_string(static_cast<uint64_t>(point.fields.at("v")))] = life;
      lives.insert(life);
    }
    one_life("series " + def.name, lives);
  }
  for (const auto& def : h.stream_store().list_topics()) {
    items["topic:" + def.name] = "1";
    auto polled = h.stream_store().poll(def.name, 0, std::nullopt, std::numeric_limits<size_t>::max());
    if (!polled) {
      faults.push_back("topic " + def.name + " does not poll: " + polled.error());
      continue;
    }
    std::set<std::string> lives;
    for (const auto& message : polled->messages) {
      const auto payload = nlohmann::json::parse(message.payload);
      // The life is the dumped JSON, so a number 3 and a string "3" count as two lives.
      const std::string life = payload["i"].dump();
      items["msg:" + def.name + ":" + life + ":" + std::to_string(message.offset)] = payload.dump();
      lives.insert(life);
    }
    one_life("topic " + def.name, lives);
  }
  return items;
}

}  // namespace norvane::testing
