// GraphStore: the property graph of one directory — typed nodes, typed directed edges,
// the node-type and edge-type registries and the two id counters — held in memory and
// mirrored whole into "<directory>/_graph.json" after every change.
//
// Ids are "node_N" / "edge_N" from counters that only grow, so an id is never issued
// twice. Every change is written to the file (a temporary file forced to disk, then
// renamed over it) before it is applied in memory: a change whose file cannot be written
// fails and leaves the store as it was, and a power cut leaves the file as it was before
// a save or as the save wrote it. `sync` makes the saves' names durable; after it, a power
// cut keeps every change made before. A file that exists but cannot be loaded is moved
// aside ("_graph.json.corrupt-<unix seconds>") before the first change replaces it. The
// file is the owner's only (0600), as the database files are.
//
// Each collection and counter sits behind its own reader-writer lock; changes also take
// a change lock first, so one change at a time prepares, writes and applies. Locks are
// always taken in the order: change, nodes, edges, node types, edge types, node counter,
// edge counter. Results are copies that do not follow later changes.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/graph_file.h"
#include "graph/graph_records.h"
#include "graph/match_query.h"
#include "graph/path_result.h"
#include "util/store_folder.h"
#include "util/string_hash.h"

namespace norvane::graph {

class GraphStore {
 public:
  // An empty store for `directory`. Creates the directory with missing parents; a failure
  // is ignored (the later writes then fail with an error).
  explicit GraphStore(std::string directory);
  GraphStore(const GraphStore&) = delete;
  GraphStore& operator=(const GraphStore&) = delete;

  // Replaces the contents with those of the graph file. A missing, unreadable or malformed
  // file leaves the store empty; nothing is reported. Counters are raised to the highest
  // number among the loaded ids of their kind. What a save cut short by a crash left in
  // the directory is removed.
  void load();

  // Makes every change so far durable (the file's name in its directory, and the
  // directory's own name); what fails stays owed to the next call.
  std::expected<void, std::string> sync();

  const std::string& directory() const { return directory_; }
  std::string file_path() const;

  // Changes. Each writes the whole file before it returns; the error texts are the
  // store's messages ("Source node '{}' not found", a failed write, ...).
  std::expected<std::string, std::string> create_node(std::string_view node_type, nlohmann::json properties);
  std::expected<std::string, std::string> create_edge(std::string_view edge_type, std::string_view from_id,
                                                      std::string_view to_id, nlohmann::json properties);
  // A name already registered is accepted and nothing is written.
  std::expected<void, std::string> create_node_type(std::string_view name);
  std::expected<void, std::string> create_edge_type(std::string_view name);
  // Removes the node and every edge that leaves or enters it; false when there was no
  // such node (nothing changes then).
  std::expected<bool, std::string> delete_node(std::string_view node_id);

  // Reads. Node lists follow the node map's order (no particular order); edge lists keep
  // creation order.
  std::vector<GraphNode> list_nodes(std::optional<std::string_view> node_type = std::nullopt) const;
  std::vector<GraphEdge> outgoing_edges(std::string_view node_id,
                                        std::optional<std::string_view> edge_type = std::nullopt) const;
  std::optional<GraphNode> get_node(std::string_view node_id) const;

  // Runs a parsed MATCH query (match_executor.cpp); never fails.
  std::vector<MatchRow> execute_match(const MatchQuery& query) const;

  // A path of least total "weight" (1 for an edge without a numeric weight; edges with a
  // negative or non-finite weight are never followed), over edges of `edge_type` when
  // given; nothing when `to_id` cannot be reached (shortest_path.cpp).
  std::optional<PathResult> shortest_path(std::string_view from_id, std::string_view to_id,
                                          std::optional<std::string_view> edge_type = std::nullopt) const;

 private:
  template <class Value>
  using TextMap = util::StringMap<Value>;
  using TextSet = util::StringSet;

  // A record with its file form, written once when the record is made.
  struct StoredNode {
    GraphNode node;
    std::string record;
  };
  // Edges never change once made, so searches keep shared references instead of copies.
  struct StoredEdge {
    std::shared_ptr<const GraphEdge> edge;
    std::string record;
    std::optional<double> cost;  // edge_cost() of its properties
  };
  static StoredEdge make_stored_edge(GraphEdge edge);
  struct PendingChange;

  // Puts the file text of the current state with `change` applied into save_buffer_.
  // Caller holds change_mutex_.
  void compose_file(const PendingChange& change);
  // Writes that text (moving an unloadable file aside first). Caller holds change_mutex_.
  std::expected<void, std::string> persist(const PendingChange& change);
  std::expected<void, std::string> register_type(std::shared_mutex& mutex, TextSet& names, std::string_view name,
                                                 bool node_registry);
  void rebuild_outgoing_index();  // caller holds edges_mutex_ for writing

  // Copies of the nodes (of `node_type`, when given) for which `keep` holds.
  std::vector<GraphNode> select_nodes(std::optional<std::string_view> node_type,
                                      const std::function<bool(const GraphNode&)>& keep) const;
  // Calls `visit` for each outgoing edge of the node in creation order, under the edge lock.
  void visit_outgoing(std::string_view node_id, std::optional<std::string_view> edge_type,
                      const std::function<void(const StoredEdge&)>& visit) const;

  const std::string directory_;
  util::StoreFolder folder_;

  std::mutex change_mutex_;
  bool set_aside_before_write_ = false;  // the file on disk failed to load; guarded by change_mutex_
  // The file text is built here, kept between saves so that a save writes into memory
  // already in place; guarded by change_mutex_.
  std::string save_buffer_;
  GraphFileParts save_parts_;

  mutable std::shared_mutex nodes_mutex_;
  TextMap<StoredNode> nodes_;

  mutable std::shared_mutex edges_mutex_;
  std::vector<StoredEdge> edges_;          // creation order
  TextMap<std::vector<size_t>> outgoing_;  // from id -> positions in edges_, ascending

  mutable std::shared_mutex node_types_mutex_;
  TextSet node_types_;
  mutable std::shared_mutex edge_types_mutex_;
  TextSet edge_types_;

  mutable std::shared_mutex node_counter_mutex_;
  uint64_t node_counter_ = 0;
  mutable std::shared_mutex edge_counter_mutex_;
  uint64_t edge_counter_ = 0;
};

}  // namespace norvane::graph
