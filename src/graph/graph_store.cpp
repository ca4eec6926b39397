/*
 * Keeps the graph in memory and mirrors it whole into one file. A change first describes itself as
 * a PendingChange; compose_file builds the full file text from the current state plus that change,
 * and persist writes it, moving an unloadable old file aside first. Only after the write succeeds
 * do the change's records and counters move into the maps, under their write locks. Nodes and
 * edges keep their record text from creation, so each save copies those texts instead of printing
 * every record again. load reads the file through a record sink into local collections and swaps
 * them in only when the whole file has parsed.
 */
#include "graph/graph_store.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "graph/edge_cost.h"
#include "graph/graph_file.h"
#include "util/atomic_file.h"

namespace norvane::graph {

// One change, described against the current state: the file is composed from both
// before anything in memory moves.
struct GraphStore::PendingChange {
  // Points at a record on the caller's stack; it is read only while compose_file runs, before the
  // caller moves the record into the store.
  const StoredNode* added_node = nullptr;
  const StoredEdge* added_edge = nullptr;
  std::optional<std::string_view> removed_node;  // with every edge that touches it
  std::optional<std::string_view> added_node_type;
  std::optional<std::string_view> added_edge_type;
  // Set when the change issues an id: compose_file writes this value while the stored counter
  // still holds the old one, which rises only after the write succeeds.
  std::optional<uint64_t> node_counter;
  std::optional<uint64_t> edge_counter;
};

namespace {

// A counter at this value has no next id, so create_node and create_edge refuse rather than wrap
// to 0 and issue ids again.
constexpr uint64_t kCounterLimit = std::numeric_limits<uint64_t>::max();

// The number N of an id "<prefix>N", when it has that shape.
std::optional<uint64_t> id_number(std::string_view id, std::string_view prefix) {
  // An empty number is rejected here; from_chars on an unsigned type then rejects a sign, trailing
  // text or a value over 64 bits. "node_42" gives 42, while "node_4x" and "node_" give nothing;
  // "node_007" gives 7.
  if (!id.starts_with(prefix) || id.size() == prefix.size()) return std::nullopt;
  const char* first = id.data() + prefix.size();
  const char* last = id.data() + id.size();
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

std::expected<void, std::string> check_properties_depth(const nlohmann::json& properties) {
  // A scalar counts 0 and {} counts 1, so only values nested deeper than kMaxPropertiesDepth fail.
  if (json_nesting_depth(properties) <= kMaxPropertiesDepth) return {};
  return std::unexpected("Properties nest deeper than " + std::to_string(kMaxPropertiesDepth) + " levels");
}

}  // namespace

// folder_ is built from directory_ after the move, which works because directory_ is declared
// before folder_.
GraphStore::GraphStore(std::string directory) : directory_(std::move(directory)), folder_(directory_) {}

std::expected<void, std::string> GraphStore::sync() {
  if (auto synced = folder_.sync_names(); !synced) {
    return std::unexpected("Cannot make the graph store durable: " + synced.error());
  }
  return {};
}

std::string GraphStore::file_path() const {
  return (std::filesystem::path(directory_) / kGraphFileName).string();
}

void GraphStore::load() {
  // Runs whether or not the file itself loads.
  folder_.remove_leftover_temporaries(kGraphFileName);
  const std::string path = file_path();
  // Records go into the store's own form as the file is read; they replace the store's
  // contents only when the whole file has read correctly.
  TextMap<StoredNode> nodes;
  std::vector<StoredEdge> edges;
  std::optional<GraphData> data;  // type names and counters
  // Highest id numbers seen while reading. If the stored counter is 3 but the file holds node_7,
  // the next node is node_8.
  uint64_t highest_node = 0;
  uint64_t highest_edge = 0;
  // True only when a file exists but could not be read or parsed; a missing file sets nothing
  // aside.
  bool unloadable = false;
  std::error_code ec;
  // symlink_status does not follow a link, so a dangling link still counts as a file; a failed
  // status check has no known type, and exists() reads it as absent.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    auto text = util::read_whole_file(path);
    if (text) {
      auto parsed = parse_graph_file(
          *text, {.node =
                      [&](GraphNode&& node) {
                        // Never issue an id a loaded record has, whatever the stored counter says.
                        if (auto n = id_number(node.id, "node_"); n && *n > highest_node) highest_node = *n;
                        std::string record;
                        append_node_record(record, node);
                        std::string id = node.id;
                        // Two records with the same id keep only the later one.
                        nodes.insert_or_assign(std::move(id), StoredNode{std::move(node), std::move(record)});
                      },
                  .edge =
                      [&](GraphEdge&& edge) {
                        if (auto n = id_number(edge.id, "edge_"); n && *n > highest_edge) highest_edge = *n;
                        // Edges keep file order, duplicates included; make_stored_edge prints each
                        // record and computes each cost once.
                        edges.push_back(make_stored_edge(std::move(edge)));
                      }});
      if (parsed) data = std::move(*parsed);
    }
    unloadable = !data.has_value();
  }
  // A parse can fail after records were handed to the sink; they are dropped so the store loads
  // empty, never partly.
  if (!data) {
    nodes.clear();
    edges.clear();
  }

  // The change lock first, then the collection locks in the store's order, so a load cannot
  // interleave with a change that is composing or applying.
  std::scoped_lock change(change_mutex_);
  // The first persist then moves the unreadable file aside instead of overwriting it.
  set_aside_before_write_ = unloadable;
  std::unique_lock nodes_lock(nodes_mutex_);
  std::unique_lock edges_lock(edges_mutex_);
  std::unique_lock node_types_lock(node_types_mutex_);
  std::unique_lock edge_types_lock(edge_types_mutex_);
  nodes_ = std::move(nodes);
  edges_ = std::move(edges);
  node_types_.clear();
  edge_types_.clear();
  uint64_t node_counter = 0;
  uint64_t edge_counter = 0;
  if (data) {
    // A stored counter of 5 with a loaded node_9 gives 9, so the next node is node_10.
    node_counter = std::max(data->node_counter, highest_node);
    edge_counter = std::max(data->edge_counter, highest_edge);
    // The sets collapse names listed twice in the file.
    for (auto& name : data->node_types) node_types_.insert(std::move(name));
    for (auto& name : data->edge_types) edge_types_.insert(std::move(name));
  }
  // The index holds positions into edges_, so it must be rebuilt whenever that vector is replaced.
  rebuild_outgoing_index();
  {
    std::unique_lock lock(node_counter_mutex_);
    node_counter_ = node_counter;
  }
  std::unique_lock lock(edge_counter_mutex_);
  edge_counter_ = edge_counter;
}

// The record and cost are taken from the edge before it moves into the shared pointer; in the
// other order they would read a moved-from edge.
GraphStore::StoredEdge GraphStore::make_stored_edge(GraphEdge edge) {
  StoredEdge stored;
  append_edge_record(stored.record, edge);
  stored.cost = edge_cost(edge.properties);
  stored.edge = std::make_shared<const GraphEdge>(std::move(edge));
  return stored;
}

void GraphStore::rebuild_outgoing_index() {
  outgoing_.clear();
  outgoing_.reserve(edges_.size());
  // i rises, so each list stays ascending, in creation order, which visit_outgoing relies on.
  for (size_t i = 0; i < edges_.size(); ++i) outgoing_[edges_[i].edge->from_id].push_back(i);
}

void GraphStore::compose_file(const PendingChange& change) {
  // The lists live in save_parts_ so their capacity carries over from one save to the next.
  GraphFileParts& parts = save_parts_;
  // These read locks stay held until append_graph_file has copied the records, because the parts
  // are views into the stored record texts.
  std::shared_lock nodes_lock(nodes_mutex_);
  std::shared_lock edges_lock(edges_mutex_);
  {
    std::shared_lock node_types_lock(node_types_mutex_);
    std::shared_lock edge_types_lock(edge_types_mutex_);
    std::shared_lock node_counter_lock(node_counter_mutex_);
    std::shared_lock edge_counter_lock(edge_counter_mutex_);
    parts.node_types.assign(node_types_.begin(), node_types_.end());
    // Appended without a duplicate check; register_type sets this only for a name not yet
    // registered.
    if (change.added_node_type) parts.node_types.push_back(*change.added_node_type);
    parts.edge_types.assign(edge_types_.begin(), edge_types_.end());
    if (change.added_edge_type) parts.edge_types.push_back(*change.added_edge_type);
    parts.node_counter = change.node_counter.value_or(node_counter_);
    parts.edge_counter = change.edge_counter.value_or(edge_counter_);
  }
  parts.node_records.reserve(nodes_.size() + 1);
  for (const auto& [id, stored] : nodes_) {
    // The removed node and every edge that touches it, either way, are left out, matching what
    // delete_node erases afterwards.
    if (change.removed_node && id == *change.removed_node) continue;
    parts.node_records.push_back(stored.record);
  }
  if (change.added_node) parts.node_records.push_back(change.added_node->record);
  parts.edge_records.reserve(edges_.size() + 1);
  for (const auto& stored : edges_) {
    if (change.removed_node &&
        (stored.edge->from_id == *change.removed_node || stored.edge->to_id == *change.removed_node)) {
      continue;
    }
    parts.edge_records.push_back(stored.record);
  }
  // The new edge goes last, the position create_edge gives it in edges_, so file order matches
  // creation order.
  if (change.added_edge) parts.edge_records.push_back(change.added_edge->record);
  save_buffer_.clear();
  append_graph_file(save_buffer_, parts);
  // The lists keep their room for the next save but no views into records.
  parts.node_records.clear();
  parts.edge_records.clear();
  parts.node_types.clear();
  parts.edge_types.clear();
}

std::expected<void, std::string> GraphStore::persist(const PendingChange& change) {
  compose_file(change);
  const std::string path = file_path();
  // If the move fails the flag stays set and nothing is written, so the next change tries again.
  // Once the file has been moved, or is already gone, later saves overwrite normally.
  if (set_aside_before_write_) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      if (auto moved = folder_.move_aside(path); !moved) {
        return std::unexpected("Failed to save graph: the unreadable graph file could not be kept aside: " +
                               moved.error());
      }
    }
    set_aside_before_write_ = false;
  }
  // Nothing in memory has changed yet, so a failed write leaves the store exactly as it was.
  if (auto written = folder_.replace(path, save_buffer_); !written) {
    return std::unexpected("Failed to save graph: " + written.error());
  }
  return {};
}

std::expected<std::string, std::string> GraphStore::create_node(std::string_view node_type,
                                                                nlohmann::json properties) {
  // Checked before the change lock, so an over-deep value fails without waiting for other changes.
  if (auto depth = check_properties_depth(properties); !depth) return std::unexpected(depth.error());
  std::scoped_lock change(change_mutex_);
  uint64_t number = 0;
  {
    std::shared_lock lock(node_counter_mutex_);
    if (node_counter_ == kCounterLimit) return std::unexpected(std::string("Node id counter exhausted"));
    // The number is only reserved here; the counter rises after the save, so a failed save leaves
    // it as it was and the next attempt uses the same number.
    number = node_counter_ + 1;
  }
  StoredNode stored{GraphNode{"node_" + std::to_string(number), std::string(node_type), std::move(properties)}, {}};
  append_node_record(stored.record, stored.node);
  PendingChange pending;
  // Valid because persist finishes before stored is moved into the map.
  pending.added_node = &stored;
  pending.node_counter = number;
  if (auto saved = persist(pending); !saved) {
    return std::unexpected(saved.error());
  }
  {
    std::unique_lock lock(nodes_mutex_);
    std::string id = stored.node.id;
    nodes_.insert_or_assign(std::move(id), std::move(stored));
  }
  std::unique_lock lock(node_counter_mutex_);
  node_counter_ = number;
  // Built again from number because stored has already moved into the map.
  return "node_" + std::to_string(number);
}

std::expected<std::string, std::string> GraphStore::create_edge(std::string_view edge_type, std::string_view from_id,
                                                                std::string_view to_id, nlohmann::json properties) {
  std::scoped_lock change(change_mutex_);
  {
    // Checked under the change lock, which delete_node also holds, so neither endpoint can vanish
    // between this check and the edge being added.
    std::shared_lock lock(nodes_mutex_);
    if (!nodes_.contains(from_id)) return std::unexpected("Source node '" + std::string(from_id) + "' not found");
    if (!nodes_.contains(to_id)) return std::unexpected("Target node '" + std::string(to_id) + "' not found");
  }
  // Missing endpoints are reported before an over-deep properties value.
  if (auto depth = check_properties_depth(properties); !depth) return std::unexpected(depth.error());
  uint64_t number = 0;
  {
    std::shared_lock lock(edge_counter_mutex_);
    if (edge_counter_ == kCounterLimit) return std::unexpected(std::string("Edge id counter exhausted"));
    number = edge_counter_ + 1;
  }
  StoredEdge stored = make_stored_edge(GraphEdge{"edge_" + std::to_string(number), std::string(edge_type),
                                                  std::string(from_id), std::string(to_id), std::move(properties)});
  PendingChange pending;
  pending.added_edge = &stored;
  pending.edge_counter = number;
  if (auto saved = persist(pending); !saved) {
    return std::unexpected(saved.error());
  }
  // Copied before stored moves into edges_.
  std::string id = stored.edge->id;
  {
    std::unique_lock lock(edges_mutex_);
    edges_.push_back(std::move(stored));
    // The new position is the largest so far, so the list stays ascending without sorting.
    outgoing_[edges_.back().edge->from_id].push_back(edges_.size() - 1);
  }
  std::unique_lock lock(edge_counter_mutex_);
  edge_counter_ = number;
  return id;
}

std::expected<void, std::string> GraphStore::register_type(std::shared_mutex& mutex, TextSet& names,
                                                           std::string_view name, bool node_registry) {
  std::scoped_lock change(change_mutex_);
  {
    std::shared_lock lock(mutex);
    // A known name succeeds without a save, so registering a name again writes nothing.
    if (names.contains(name)) return {};
  }
  PendingChange pending;
  (node_registry ? pending.added_node_type : pending.added_edge_type) = name;
  if (auto saved = persist(pending); !saved) return std::unexpected(saved.error());
  std::unique_lock lock(mutex);
  names.emplace(name);
  return {};
}

std::expected<void, std::string> GraphStore::create_node_type(std::string_view name) {
  return register_type(node_types_mutex_, node_types_, name, true);
}

std::expected<void, std::string> GraphStore::create_edge_type(std::string_view name) {
  return register_type(edge_types_mutex_, edge_types_, name, false);
}

std::expected<bool, std::string> GraphStore::delete_node(std::string_view node_id) {
  std::scoped_lock change(change_mutex_);
  {
    std::shared_lock lock(nodes_mutex_);
    // An unknown id returns false without writing, so a second delete of the same node changes
    // nothing.
    if (!nodes_.contains(node_id)) return false;
  }
  PendingChange pending;
  pending.removed_node = node_id;
  if (auto saved = persist(pending); !saved) return std::unexpected(saved.error());
  // Both locks together, so no reader sees the node gone and its edges still there.
  std::unique_lock nodes_lock(nodes_mutex_);
  std::unique_lock edges_lock(edges_mutex_);
  std::erase_if(edges_, [&](const StoredEdge& stored) {
    return stored.edge->from_id == node_id || stored.edge->to_id == node_id;
  });
  // Erasing shifts the positions of later edges, so the whole index is rebuilt rather than
  // patched.
  rebuild_outgoing_index();
  // find cannot miss: the node was seen under the change lock, and load and delete_node, the only
  // code here that removes nodes, both hold that lock.
  nodes_.erase(nodes_.find(node_id));
  return true;
}

std::vector<GraphNode> GraphStore::select_nodes(std::optional<std::string_view> node_type,
                                                const std::function<bool(const GraphNode&)>& keep) const {
  std::vector<GraphNode> out;
  std::shared_lock lock(nodes_mutex_);
  for (const auto& [id, stored] : nodes_) {
    if (node_type && stored.node.node_type != *node_type) continue;
    // A null keep skips this filter, as list_nodes passes; keep runs under the node read lock.
    if (keep && !keep(stored.node)) continue;
    out.push_back(stored.node);
  }
  return out;
}

std::vector<GraphNode> GraphStore::list_nodes(std::optional<std::string_view> node_type) const {
  return select_nodes(node_type, nullptr);
}

void GraphStore::visit_outgoing(std::string_view node_id, std::optional<std::string_view> edge_type,
                                const std::function<void(const StoredEdge&)>& visit) const {
  // visit runs under this read lock, so edges cannot change while it runs.
  std::shared_lock lock(edges_mutex_);
  const auto found = outgoing_.find(node_id);
  if (found == outgoing_.end()) return;
  for (const size_t position : found->second) {
    const StoredEdge& stored = edges_[position];
    if (edge_type && stored.edge->edge_type != *edge_type) continue;
    visit(stored);
  }
}

std::vector<GraphEdge> GraphStore::outgoing_edges(std::string_view node_id,
                                                  std::optional<std::string_view> edge_type) const {
  std::vector<GraphEdge> out;
  // Copies the shared edges, so the result does not change if the store does later.
  visit_outgoing(node_id, edge_type, [&](const StoredEdge& stored) { out.push_back(*stored.edge); });
  return out;
}

std::optional<GraphNode> GraphStore::get_node(std::string_view node_id) const {
  std::shared_lock lock(nodes_mutex_);
  const auto found = nodes_.find(node_id);
  if (found == nodes_.end()) return std::nullopt;
  // A copy, so later changes to the node do not show in it.
  return found->second.node;
}

}  // namespace norvane::graph
