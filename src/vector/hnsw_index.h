// HnswIndex: one vector index, an HNSW graph (hierarchical navigable small world) over
// vectors of one fixed dimension, each stored under a text id. Offers insert (or replace),
// k-nearest search (scores are distances, nearest first) and read access for the index
// file codec and tests. Owns the vectors, the per-layer neighbour lists and the layer
// record kept for the file. Has no lock and no file of its own: the vector store guards
// and persists it.
//
// Inside, every id met (as a node or only inside a neighbour list read from a file) gets
// a dense slot number; neighbour lists hold slot numbers, so a list that names an id leads
// to whatever node is stored under that id now, and to nothing while it has none.
// Vectors sit in one contiguous array, one row per node. Each slot keeps its id as a JSON
// string and each node the file text of its id and numbers, printed once when the vector
// is stored, and the text of its neighbour lists, printed again whenever they change (an
// insert changes a few dozen lists), so writing the index file prints only the layer
// record.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/string_hash.h"
#include "vector/distance.h"
#include "vector/scored_id.h"

namespace norvane::vector {

// Nothing when every component is a finite number, else the error naming the first one
// that is not ("Vector component 2 is not a finite number").
std::expected<void, std::string> check_finite_components(std::span<const float> vector);

// What one insert changed, so a caller that fails to persist it can take it back.
struct HnswInsertUndo {
  uint32_t slot = 0;
  bool slot_created = false;
  bool row_created = false;
  bool had_node = false;
  std::vector<float> old_vector;
  float old_norm = 0.0f;
  std::string old_text;
  std::vector<std::vector<uint32_t>> old_links;
  std::vector<size_t> old_layer_sizes;
  uint64_t old_max_layer = 0;
  std::optional<uint32_t> old_entry;
  size_t old_node_count = 0;
  struct ListBefore {
    uint32_t slot;
    uint32_t layer;
    std::vector<uint32_t> ids;
  };
  std::vector<ListBefore> old_neighbour_lists;
};

class HnswIndex {
 public:
  static constexpr uint64_t kDefaultM = 16;
  static constexpr uint64_t kDefaultEfConstruction = 200;
  static constexpr uint64_t kDefaultEfSearch = 50;
  static constexpr uint64_t kMaxLevel = 16;

  // An empty index: m 16, ef_construction 200, ef_search 50, max_layer 0, no entry point.
  // `metric` is kept exactly as given and parsed on every insert and search (a word that
  // names no metric means cosine).
  HnswIndex(std::string metric, uint64_t dim);
  HnswIndex(HnswIndex&&) noexcept;
  HnswIndex& operator=(HnswIndex&&) noexcept;
  ~HnswIndex();

  // Stores `vector` under `id`, replacing the vector already stored there. Fails with
  // "Vector dim {} != index dim {}" or a non-finite component; the index is then
  // unchanged. With `undo`, records what it changed for roll_back.
  std::expected<void, std::string> insert(std::string_view id, std::span<const float> vector,
                                          HnswInsertUndo* undo = nullptr);
  // Takes back the insert that filled `undo`. Only valid while nothing else has changed
  // the index since.
  void roll_back(HnswInsertUndo&& undo);

  // At most k hits, nearest first, scored with the index's metric as distances. A query of
  // the wrong length finds nothing (callers check the length first).
  std::vector<ScoredId> search(std::span<const float> query, size_t k) const;

  const std::string& metric() const { return metric_; }
  DistanceMetric parsed_metric() const;
  uint64_t dim() const { return dim_; }
  uint64_t m() const { return m_; }
  uint64_t ef_construction() const { return ef_construction_; }
  uint64_t ef_search() const { return ef_search_; }
  uint64_t max_layer() const { return max_layer_; }
  std::optional<std::string_view> entry_point() const;
  // Number of stored vectors.
  size_t size() const { return node_count_; }
  // The vector stored under `id`, if any.
  std::optional<std::span<const float>> vector_of(std::string_view id) const;
  // The ids of `id`'s neighbour list for `layer`, or nothing when there is no such node or
  // list.
  std::optional<std::vector<std::string_view>> connections_of(std::string_view id, size_t layer) const;
  // `layers` as ids: list l names every insert whose level reached l, in insertion order.
  std::vector<std::vector<std::string_view>> layers() const;
  // The ids of the stored vectors, in the order the index file lists them.
  std::vector<std::string_view> node_ids() const;

 private:
  friend struct HnswIndexCodec;
  static constexpr uint32_t kNoRow = UINT32_MAX;

  struct Slot {
    std::string id;
    std::string quoted_id;  // the id as a JSON string
    // While a node is stored: its file text up to its neighbour lists,
    // "<id>":{"id":"<id>","vector":[...],"connections":
    std::string text;
    // While a node is stored: its neighbour lists as the file holds them, then "},"
    // [["<id>",...],...]},
    std::string links_text;
  };
  struct Candidate {
    float similarity;
    uint32_t slot;
  };
  class Scorer;
  struct Scratch;
  class ScratchPool;
  class ScratchLease;

  bool has_node(uint32_t slot) const { return row_of_slot_[slot] != kNoRow; }
  const float* row_data(uint32_t row) const { return vectors_.data() + static_cast<size_t>(row) * dim_; }
  std::optional<uint32_t> find_slot(std::string_view id) const;
  std::expected<uint32_t, std::string> slot_for(std::string_view id);
  uint64_t random_level();
  // Leaves the ef (or fewer) found in scratch.results, in heap order.
  void search_layer(const Scorer& scorer, std::span<const uint32_t> entries, uint64_t ef, uint64_t layer,
                    Scratch& scratch) const;
  std::vector<uint32_t> select_neighbors(std::vector<Candidate> scored, uint64_t count) const;
  std::vector<Candidate> score_candidates(const Scorer& scorer, std::span<const uint32_t> slots,
                                          Scratch& scratch) const;
  // Scores the stored rows of `slots` (every one must hold a node) into `out`, in order.
  void score_rows(const Scorer& scorer, std::span<const uint32_t> slots, float* out) const;
  // Prints links_text again from the slot's neighbour lists.
  void print_links(uint32_t slot);
  void store_node(uint32_t slot, std::span<const float> vector, std::vector<std::vector<uint32_t>> links,
                  uint32_t reusable_row, HnswInsertUndo* undo);

  // The steps of an insert. What taking out the node an insert replaces leaves for it: the
  // row to reuse and, when that node was the entry point, its level and where to start the
  // search instead of it (its neighbours on the highest layer where it had any).
  struct Replaced {
    uint32_t reusable_row = kNoRow;
    bool entry = false;
    uint64_t level = 0;
    std::vector<uint32_t> start;
    uint64_t start_layer = 0;
  };
  void begin_undo(HnswInsertUndo& undo, uint32_t slot, bool slot_created) const;
  Replaced take_out_node(uint32_t slot, HnswInsertUndo* undo);
  // Finds the new node's neighbours from `start` on `start_layer` down, on each of its
  // layers (as many as `links` holds), and links them both ways.
  void connect(uint32_t slot, std::span<const float> vector, std::vector<uint32_t> start, uint64_t start_layer,
               std::vector<std::vector<uint32_t>>& links, HnswInsertUndo* undo);
  // Adds the new node to a neighbour's list on `layer`, which is cut back to the best m
  // once it holds more than 2m.
  void link_back(uint32_t neighbour, uint64_t layer, uint32_t slot, DistanceMetric metric, Scratch& scratch,
                 HnswInsertUndo* undo);

  std::string metric_;
  uint64_t dim_;
  uint64_t m_ = kDefaultM;
  uint64_t ef_construction_ = kDefaultEfConstruction;
  uint64_t ef_search_ = kDefaultEfSearch;
  uint64_t max_layer_ = 0;
  std::optional<uint32_t> entry_slot_;
  std::vector<std::vector<uint32_t>> layers_;

  std::vector<Slot> slots_;
  // Per slot, while a node is stored: one neighbour list per layer 0 ... level. Apart from
  // the slots so that a layer walk reads only what it needs.
  std::vector<std::vector<std::vector<uint32_t>>> links_;
  util::StringMap<uint32_t> slot_of_id_;
  std::vector<uint32_t> row_of_slot_;  // kNoRow while the slot holds no node
  std::vector<float> vectors_;         // row r holds dim_ components from r * dim_
  std::vector<float> norms_;           // grouped sum of squares of each row (for cosine)
  size_t node_count_ = 0;
  std::mt19937_64 random_;
  // Visited marks and heaps kept between searches (searches may run side by side).
  std::unique_ptr<ScratchPool> scratch_pool_;
};

}  // namespace norvane::vector
