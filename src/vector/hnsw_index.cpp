/*
 * Keeps an HNSW graph of vectors named by ids. Each id has a slot; a slot with a node points to a
 * row in one flat vector array whose cached grouped sum of squares sits in norms_, and it has one
 * link list per layer up to its level. insert draws a level, descends from the entry point with
 * search_layer, keeps the best-ranked neighbours and links them back, trimming lists that exceed 2
 * * m_. Each node also keeps its JSON text, reprinted whenever its links change. An undo record
 * lets roll_back reverse the latest insert, and calls borrow scratch buffers from a mutex-guarded
 * pool.
 */
#include "vector/hnsw_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "util/clock.h"
#include "util/json_writer.h"

namespace norvane::vector {

// The error names the first non-finite component, so NaN and infinities never reach the scoring
// code.
std::expected<void, std::string> check_finite_components(std::span<const float> vector) {
  for (size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      return std::unexpected("Vector component " + std::to_string(i) + " is not a finite number");
    }
  }
  return {};
}

// Scores stored rows against one query in the similarity form (higher is nearer). The
// query's grouped sum of squares is computed once; the stored rows' sums are cached, and
// the cosine from cached sums is bit-identical to the kernel that recomputes them.
class HnswIndex::Scorer {
 public:
  // The query is held as a raw pointer, so its vector must outlive the scorer and must not move
  // while the scorer is used.
  Scorer(DistanceMetric metric, const float* query, size_t dim)
      : metric_(metric), query_(query), dim_(dim), query_norm_(grouped_dot(query, query, dim)) {}

  float similarity(const float* row, float row_norm) const {
    float out = 0.0f;
    // A single row goes through the batch path too, so its score rounds exactly as it would inside
    // a batch.
    similarities(&row, &row_norm, 1, &out);
    return out;
  }

  // out[j] = similarity(rows[j], norms[j]) for j < count.
  void similarities(const float* const* rows, const float* norms, size_t count, float* out) const {
    switch (metric_.kind()) {
      case DistanceMetric::Cosine:
        grouped_dot_rows(rows, count, query_, dim_, out);
        // norms[j] is the row's cached grouped sum of squares, so only the cross term is computed
        // per row.
        for (size_t j = 0; j < count; ++j) out[j] = cosine_from_sums(out[j], norms[j], query_norm_);
        return;
      case DistanceMetric::Euclidean:
        squared_euclidean_rows(rows, count, query_, dim_, out);
        // Negated so that higher stays nearer: distance 3 scores -3, above distance 5 at -5.
        for (size_t j = 0; j < count; ++j) out[j] = -std::sqrt(out[j]);
        return;
      case DistanceMetric::Dot:
        grouped_dot_rows(rows, count, query_, dim_, out);
        return;
    }
    // Reached only for a kind outside the three cases; every row then scores as farthest.
    for (size_t j = 0; j < count; ++j) out[j] = -std::numeric_limits<float>::infinity();
  }

 private:
  DistanceMetric metric_;
  const float* query_;
  size_t dim_;
  float query_norm_;
};

// What one search or insert works in: the visited marks (a slot is visited when its mark
// equals the current round), the two heaps and the buffers of one scoring pass. Kept
// between calls so that a search allocates nothing per visited node.
struct HnswIndex::Scratch {
  // marks grows to the slot count and never shrinks; a slot whose mark equals round counts as
  // visited.
  std::vector<uint32_t> marks;
  uint32_t round = 0;
  std::vector<Candidate> candidates;
  std::vector<Candidate> results;
  std::vector<uint32_t> fresh;
  std::vector<float> scores;

  // Starts a new round over `slots` slots: nothing is visited.
  void begin_round(size_t slots) {
    if (marks.size() < slots) marks.resize(slots, 0);
    // When round wraps to 0, an old mark could equal a later round, so every mark is cleared and
    // counting restarts at 1; 0 is never a live round.
    if (++round == 0) {
      std::fill(marks.begin(), marks.end(), 0);
      round = 1;
    }
  }
  // True when `slot` was not yet visited this round; marks it.
  bool mark(uint32_t slot) {
    // slot must be below marks.size(), which begin_round(slots_.size()) ensures.
    if (marks[slot] == round) return false;
    marks[slot] = round;
    return true;
  }
};

// Scratch spaces for the calls of one index; a call borrows one and gives it back, so
// searches running side by side each get their own.
class HnswIndex::ScratchPool {
 public:
  std::unique_ptr<Scratch> take() {
    std::lock_guard lock(mutex_);
    // An empty pool builds a new scratch, so the pool grows to the most calls that ever held one
    // at the same time.
    if (free_.empty()) return std::make_unique<Scratch>();
    auto scratch = std::move(free_.back());
    free_.pop_back();
    return scratch;
  }
  void give_back(std::unique_ptr<Scratch> scratch) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(scratch));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Scratch>> free_;
};

class HnswIndex::ScratchLease {
 public:
  // Without a pool the lease owns its own scratch, which is freed with the lease.
  explicit ScratchLease(ScratchPool* pool) : pool_(pool), scratch_(pool ? pool->take() : std::make_unique<Scratch>()) {}
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  ~ScratchLease() {
    if (pool_) pool_->give_back(std::move(scratch_));
  }
  Scratch& get() { return *scratch_; }

 private:
  ScratchPool* pool_;
  std::unique_ptr<Scratch> scratch_;
};

namespace {

// Joins two 32-bit draws into 64 bits; if std::random_device throws, two clock readings are mixed
// instead.
uint64_t seed_from_device() {
  try {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (const std::exception&) {
    return static_cast<uint64_t>(util::unix_nanos()) ^ static_cast<uint64_t>(util::monotonic_nanos());
  }
}

}  // namespace

HnswIndex::HnswIndex(std::string metric, uint64_t dim)
    : metric_(std::move(metric)), dim_(dim), random_(seed_from_device()), scratch_pool_(std::make_unique<ScratchPool>()) {}
HnswIndex::HnswIndex(HnswIndex&&) noexcept = default;
HnswIndex& HnswIndex::operator=(HnswIndex&&) noexcept = default;
HnswIndex::~HnswIndex() = default;

DistanceMetric HnswIndex::parsed_metric() const {
  // A metric word that does not parse is scored as cosine.
  return DistanceMetric::parse(metric_).value_or(DistanceMetric::Cosine);
}

std::optional<std::string_view> HnswIndex::entry_point() const {
  if (!entry_slot_) return std::nullopt;
  return std::string_view(slots_[*entry_slot_].id);
}

std::optional<uint32_t> HnswIndex::find_slot(std::string_view id) const {
  const auto it = slot_of_id_.find(id);
  if (it == slot_of_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::span<const float>> HnswIndex::vector_of(std::string_view id) const {
  const auto slot = find_slot(id);
  if (!slot || !has_node(*slot)) return std::nullopt;
  return std::span<const float>(row_data(row_of_slot_[*slot]), dim_);
}

std::optional<std::vector<std::string_view>> HnswIndex::connections_of(std::string_view id, size_t layer) const {
  const auto slot = find_slot(id);
  if (!slot || !has_node(*slot) || layer >= links_[*slot].size()) return std::nullopt;
  std::vector<std::string_view> ids;
  for (const uint32_t s : links_[*slot][layer]) ids.emplace_back(slots_[s].id);
  return ids;
}

std::vector<std::vector<std::string_view>> HnswIndex::layers() const {
  std::vector<std::vector<std::string_view>> out(layers_.size());
  for (size_t l = 0; l < layers_.size(); ++l) {
    for (const uint32_t s : layers_[l]) out[l].emplace_back(slots_[s].id);
  }
  return out;
}

std::vector<std::string_view> HnswIndex::node_ids() const {
  std::vector<std::string_view> ids;
  // Slots can outlive their nodes, so only slots that hold a node are listed, in slot order.
  ids.reserve(node_count_);
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
    if (has_node(slot)) ids.emplace_back(slots_[slot].id);
  }
  return ids;
}

// Returns the id's slot if it has one; otherwise appends a slot with no node (row kNoRow) together
// with its entries in links_ and row_of_slot_.
std::expected<uint32_t, std::string> HnswIndex::slot_for(std::string_view id) {
  if (const auto slot = find_slot(id)) return *slot;
  if (slots_.size() >= kNoRow - 1) return std::unexpected(std::string("Vector index holds too many ids"));
  const auto slot = static_cast<uint32_t>(slots_.size());
  std::string quoted;
  // The quoted form is built once here and reused in every printed link list and node text.
  util::append_json_string(quoted, id);
  slots_.push_back(Slot{std::string(id), std::move(quoted), {}, {}});
  links_.emplace_back();
  row_of_slot_.push_back(kNoRow);
  slot_of_id_.emplace(slots_.back().id, slot);
  return slot;
}

// Draws a level as floor(ln(1 / r) / ln m_): with m_ 16, r 0.5 gives 0.69 / 2.77 = 0.25, level 0,
// and r 0.01 gives 4.61 / 2.77 = 1.66, level 1.
uint64_t HnswIndex::random_level() {
  // 53 random bits give a double in [0, 1) without the rounding up to 1.0 that the
  // standard distributions allow.
  double r = static_cast<double>(random_() >> 11) * 0x1.0p-53;
  // Clamping r at 0.001 bounds ln(1 / r) at about 6.91, so with m_ 16 no level exceeds 2.
  if (r < 0.001) r = 0.001;
  const double x = std::log(1.0 / r) * (1.0 / std::log(static_cast<double>(m_)));
  uint64_t level = 0;
  // m_ of 1 makes the factor infinite, so x is infinite and saturates below before kMaxLevel caps
  // it; m_ of 0 makes x zero or negative, giving level 0.
  if (std::isnan(x) || x <= 0.0) {
    level = 0;
  } else if (x >= 18446744073709551616.0) {
    level = std::numeric_limits<uint64_t>::max();
  } else {
    level = static_cast<uint64_t>(x);
  }
  return std::min(level, kMaxLevel);
}

void HnswIndex::score_rows(const Scorer& scorer, std::span<const uint32_t> slots, float* out) const {
  // Bounded batches keep the row pointers on the stack.
  constexpr size_t kBatch = 64;
  const float* rows[kBatch];
  float norms[kBatch];
  for (size_t first = 0; first < slots.size(); first += kBatch) {
    const size_t here = std::min(kBatch, slots.size() - first);
    for (size_t j = 0; j < here; ++j) {
      const uint32_t row = row_of_slot_[slots[first + j]];
      rows[j] = row_data(row);
      norms[j] = norms_[row];
      // Fetch the vectors ahead of scoring them: the walk is bound by memory.
      __builtin_prefetch(rows[j]);
    }
    // Each batch writes its scores at out + first, so out[i] always belongs to slots[i].
    scorer.similarities(rows, norms, here, out + first);
  }
}

// Best-first search of one layer. candidates holds the nodes still to expand and results the best
// ef found so far. It leaves its answer in scratch.results as a heap with the least similar at the
// front, and it reuses every buffer of scratch.
void HnswIndex::search_layer(const Scorer& scorer, std::span<const uint32_t> entries, uint64_t ef, uint64_t layer,
                             Scratch& scratch) const {
  // candidates: the most similar on top; results: the least similar on top.
  const auto candidate_order = [](const Candidate& a, const Candidate& b) {
    return similarity_before(b.similarity, a.similarity);
  };
  const auto result_order = [](const Candidate& a, const Candidate& b) {
    return similarity_before(a.similarity, b.similarity);
  };
  auto& candidates = scratch.candidates;
  auto& results = scratch.results;
  auto& fresh = scratch.fresh;
  auto& scores = scratch.scores;
  candidates.clear();
  results.clear();
  // A new round per call, so marks left by an earlier call on this scratch no longer count.
  scratch.begin_round(slots_.size());
  for (const uint32_t e : entries) {
    // Entries that have no node or appear twice are skipped, so callers may pass slots whose node
    // has been taken out.
    if (!has_node(e) || !scratch.mark(e)) continue;
    const uint32_t row = row_of_slot_[e];
    const Candidate c{scorer.similarity(row_data(row), norms_[row]), e};
    candidates.push_back(c);
    std::push_heap(candidates.begin(), candidates.end(), candidate_order);
    results.push_back(c);
    std::push_heap(results.begin(), results.end(), result_order);
  }
  constexpr float kNoResult = -std::numeric_limits<float>::infinity();
  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end(), candidate_order);
    const Candidate c = candidates.back();
    candidates.pop_back();
    const float worst = results.empty() ? kNoResult : results.front().similarity;
    // Stops once results is full and even the nearest remaining candidate ranks behind the worst
    // kept result.
    if (results.size() >= ef && similarity_before(worst, c.similarity)) break;
    const auto& links = links_[c.slot];
    // Nodes taken out since they were queued, or with no list on this layer, are not expanded.
    if (!has_node(c.slot) || layer >= links.size()) continue;
    // The neighbours not met before are scored in one pass; a score depends only on the
    // two vectors, so taking them through the heaps afterwards, in list order, decides
    // exactly as scoring each one on its turn would.
    fresh.clear();
    for (const uint32_t n : links[layer]) {
      // Marking comes first, so a slot without a node is also recorded as seen and not tested
      // again this round.
      if (!scratch.mark(n) || !has_node(n)) continue;
      fresh.push_back(n);
    }
    if (scores.size() < fresh.size()) scores.resize(fresh.size());
    score_rows(scorer, fresh, scores.data());
    for (size_t i = 0; i < fresh.size(); ++i) {
      const float s = scores[i];
      const float least = results.empty() ? kNoResult : results.front().similarity;
      // A neighbour enters only while results has room or it ranks ahead of the least similar
      // kept; the results heap is then cut back to ef.
      if (results.size() < ef || similarity_before(s, least)) {
        candidates.push_back(Candidate{s, fresh[i]});
        std::push_heap(candidates.begin(), candidates.end(), candidate_order);
        results.push_back(Candidate{s, fresh[i]});
        std::push_heap(results.begin(), results.end(), result_order);
        if (results.size() > ef) {
          std::pop_heap(results.begin(), results.end(), result_order);
          results.pop_back();
        }
      }
    }
  }
}

// Scores, in list order, the listed slots that still hold a node. It borrows scratch.fresh and
// scratch.scores, so it must not run while a search_layer on the same scratch is in progress.
std::vector<HnswIndex::Candidate> HnswIndex::score_candidates(const Scorer& scorer, std::span<const uint32_t> slots,
                                                              Scratch& scratch) const {
  auto& present = scratch.fresh;
  present.clear();
  for (const uint32_t s : slots) {
    if (has_node(s)) present.push_back(s);
  }
  if (scratch.scores.size() < present.size()) scratch.scores.resize(present.size());
  score_rows(scorer, present, scratch.scores.data());
  std::vector<Candidate> scored;
  scored.reserve(present.size());
  for (size_t i = 0; i < present.size(); ++i) scored.push_back(Candidate{scratch.scores[i], present[i]});
  return scored;
}

// Keeps the count best-ranked slots; the stable sort leaves equal scores in their input order, so
// ties resolve the same way on every run.
std::vector<uint32_t> HnswIndex::select_neighbors(std::vector<Candidate> scored, uint64_t count) const {
  std::stable_sort(scored.begin(), scored.end(), [](const Candidate& a, const Candidate& b) {
    return similarity_before(a.similarity, b.similarity);
  });
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(count, scored.size()));
  std::vector<uint32_t> chosen;
  chosen.reserve(keep);
  for (size_t i = 0; i < keep; ++i) chosen.push_back(scored[i].slot);
  return chosen;
}

// One JSON array of quoted ids per layer, for example [["a","b"],["c"]] for two layers, followed
// by the "]}," that closes the node object begun in Slot::text.
void HnswIndex::print_links(uint32_t slot) {
  std::string& text = slots_[slot].links_text;
  text.clear();
  text.push_back('[');
  const auto& lists = links_[slot];
  for (size_t l = 0; l < lists.size(); ++l) {
    if (l > 0) text.push_back(',');
    text.push_back('[');
    for (size_t i = 0; i < lists[l].size(); ++i) {
      if (i > 0) text.push_back(',');
      text += slots_[lists[l][i]].quoted_id;
    }
    text.push_back(']');
  }
  text += "]},";
}

// Puts the vector in a reused or a new row, caches its grouped sum of squares, installs the links
// and prints the node text. node_count_ grows by one, so the slot must hold no node beforehand.
void HnswIndex::store_node(uint32_t slot, std::span<const float> vector, std::vector<std::vector<uint32_t>> links,
                           uint32_t reusable_row, HnswInsertUndo* undo) {
  uint32_t row = reusable_row;
  if (row == kNoRow) {
    row = static_cast<uint32_t>(norms_.size());
    vectors_.insert(vectors_.end(), vector.begin(), vector.end());
    norms_.push_back(0.0f);
    if (undo) undo->row_created = true;
  } else {
    std::copy(vector.begin(), vector.end(), vectors_.begin() + static_cast<ptrdiff_t>(row * dim_));
  }
  // Computed with grouped_dot, so a Scorer's cosine from this cache matches cosine_similarity bit
  // for bit.
  norms_[row] = grouped_dot(vector.data(), vector.data(), vector.size());
  row_of_slot_[slot] = row;
  links_[slot] = std::move(links);
  print_links(slot);
  Slot& stored = slots_[slot];
  // The old text is kept for roll_back only when the slot held a node before this insert.
  if (undo && undo->had_node) undo->old_text = std::move(stored.text);
  // The node's file text up to its neighbour lists: its numbers are printed here, once.
  std::string& text = stored.text;
  text.clear();
  // Room for the quoted id twice, the fixed keys, and about 12 bytes per printed number.
  text.reserve(2 * stored.quoted_id.size() + 32 + vector.size() * 12);
  text += stored.quoted_id;
  text += ":{\"id\":";
  text += stored.quoted_id;
  text += ",\"vector\":[";
  for (size_t i = 0; i < vector.size(); ++i) {
    if (i > 0) text.push_back(',');
    util::append_json_float(text, vector[i]);
  }
  text += "],\"connections\":";
  ++node_count_;
}

// Records the index-wide values an insert may change; state for single nodes and lists is added to
// undo as the insert goes on. During an insert, layer lists are only appended to, so their old
// sizes are enough to cut them back.
void HnswIndex::begin_undo(HnswInsertUndo& undo, uint32_t slot, bool slot_created) const {
  undo = HnswInsertUndo{};
  undo.slot = slot;
  undo.slot_created = slot_created;
  undo.old_max_layer = max_layer_;
  undo.old_entry = entry_slot_;
  undo.old_node_count = node_count_;
  for (const auto& list : layers_) undo.old_layer_sizes.push_back(list.size());
}

// Detaches the slot's node but hands back its row for reuse. Other nodes' lists that name this
// slot stay as they are, so they lead to whichever node the slot holds next.
HnswIndex::Replaced HnswIndex::take_out_node(uint32_t slot, HnswInsertUndo* undo) {
  Replaced out;
  out.reusable_row = row_of_slot_[slot];
  auto& old_links = links_[slot];
  if (undo) {
    undo->had_node = true;
    const float* old = row_data(out.reusable_row);
    undo->old_vector.assign(old, old + dim_);
    undo->old_norm = norms_[out.reusable_row];
    undo->old_links = old_links;
  }
  if (entry_slot_ == slot) {
    // The entry point is being replaced. Searching from it once it is gone would find
    // nothing and cut every other node off, so start from its neighbours on the highest
    // layer where it has any, and keep the new node at least at its level so it stays
    // the entry point on every layer.
    out.entry = true;
    // The old node's top layer; a node with no lists counts as level 0.
    out.level = old_links.empty() ? 0 : old_links.size() - 1;
    // Tries layers from min(max_layer_, level) down to 0 (level 3 with max_layer_ 3 tries 3, 2, 1,
    // 0) and stops at the first layer with a live neighbour.
    for (uint64_t l = std::min<uint64_t>(max_layer_, out.level) + 1; l-- > 0;) {
      if (l >= old_links.size()) continue;
      for (const uint32_t n : old_links[l]) {
        if (n != slot && has_node(n)) out.start.push_back(n);
      }
      if (!out.start.empty()) {
        out.start_layer = l;
        break;
      }
    }
  }
  // From here has_node(slot) is false, so this insert's searches skip the old node.
  row_of_slot_[slot] = kNoRow;
  old_links.clear();
  --node_count_;
  return out;
}

// Appends the new slot to a neighbour's list on one layer, saving the old list for undo first. A
// list that grows past 2 * m_ is cut to the m_ nodes ranked nearest to the neighbour's own vector.
void HnswIndex::link_back(uint32_t neighbour, uint64_t layer, uint32_t slot, DistanceMetric metric, Scratch& scratch,
                          HnswInsertUndo* undo) {
  auto& neighbour_links = links_[neighbour];
  // A neighbour with no list on this layer gets no back link.
  if (layer >= neighbour_links.size()) return;
  auto& list = neighbour_links[layer];
  if (undo) undo->old_neighbour_lists.push_back({neighbour, static_cast<uint32_t>(layer), list});
  list.push_back(slot);
  // 2 * m_ saturates at the uint64_t maximum instead of wrapping round to a small cap.
  const uint64_t saturated_cap =
      m_ > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : 2 * m_;
  if (list.size() > saturated_cap) {
    // The new node is not stored yet, so it names no node here and drops out.
    const uint32_t row = row_of_slot_[neighbour];
    const Scorer neighbour_scorer(metric, row_data(row), dim_);
    list = select_neighbors(score_candidates(neighbour_scorer, list, scratch), m_);
  }
  print_links(neighbour);
}

// Walks down from start_layer. Above the node's own level, a search of ef 1 passes its one nearest
// node on to the next layer. From the lower of start_layer and level down to 0, an ef_construction
// search chooses up to m_ links per layer, and each chosen node links back.
void HnswIndex::connect(uint32_t slot, std::span<const float> vector, std::vector<uint32_t> cur, uint64_t start_layer,
                        std::vector<std::vector<uint32_t>>& links, HnswInsertUndo* undo) {
  const uint64_t level = links.size() - 1;
  const DistanceMetric metric = parsed_metric();
  const Scorer scorer(metric, vector.data(), dim_);
  ScratchLease lease(scratch_pool_.get());
  Scratch& scratch = lease.get();
  // Down to the node's own level, the one nearest node found on each layer leads on.
  for (uint64_t layer = start_layer; layer > level; --layer) {
    // If cur is empty the search finds nothing, and the next layer starts empty too.
    search_layer(scorer, cur, 1, layer, scratch);
    cur.clear();
    for (const auto& c : scratch.results) cur.push_back(c.slot);
  }
  // Layers above start_layer get no links: with start_layer 2 and level 4, layers 3 and 4 stay
  // empty.
  for (uint64_t layer = std::min(start_layer, level) + 1; layer-- > 0;) {
    search_layer(scorer, cur, ef_construction_, layer, scratch);
    cur.clear();
    for (const auto& c : scratch.results) cur.push_back(c.slot);
    // select_neighbors sorts its own copy; the heap in scratch.results has already been read into
    // cur.
    links[layer] = select_neighbors(scratch.results, m_);
    for (const uint32_t s : links[layer]) link_back(s, layer, slot, metric, scratch, undo);
  }
}

// Checks the vector, finds or creates the id's slot and takes out any old node there. It then
// draws a level, connects from the entry point (or from a replaced entry point's neighbours), adds
// the slot to every layer list up to its level and stores the node.
std::expected<void, std::string> HnswIndex::insert(std::string_view id, std::span<const float> vector,
                                                   HnswInsertUndo* undo) {
  if (vector.size() != dim_) {
    return std::unexpected("Vector dim " + std::to_string(vector.size()) + " != index dim " + std::to_string(dim_));
  }
  if (auto finite = check_finite_components(vector); !finite) return finite;
  // This must be read before slot_for creates the slot, so the undo record knows whether to remove
  // the slot.
  const bool slot_existed = find_slot(id).has_value();
  const auto slot_or = slot_for(id);
  if (!slot_or) return std::unexpected(slot_or.error());
  const uint32_t slot = *slot_or;
  if (undo) begin_undo(*undo, slot, !slot_existed);

  // Replacing an id: its node goes; lists that name the id lead to the new node later.
  Replaced replaced = has_node(slot) ? take_out_node(slot, undo) : Replaced{};
  uint64_t level = random_level();
  // A replaced entry point keeps at least its old level, so the new node stays the entry on every
  // layer the old one led.
  if (replaced.entry) level = std::max(level, replaced.level);
  const uint64_t top = std::max(max_layer_, level);
  if (layers_.size() < top + 1) layers_.resize(top + 1);
  std::vector<std::vector<uint32_t>> links(level + 1);

  const bool first = !entry_slot_;
  if (!first) {
    std::vector<uint32_t> start;
    uint64_t start_layer = max_layer_;
    if (replaced.entry) {
      start = std::move(replaced.start);
      start_layer = replaced.start_layer;
    } else {
      // The usual case: the walk starts at the entry point on the top layer.
      start.push_back(*entry_slot_);
    }
    // A replaced entry point with no live neighbours leaves start empty; the node is then stored
    // with empty lists.
    if (!start.empty()) connect(slot, vector, std::move(start), start_layer, links, undo);
  }

  for (uint64_t l = 0; l <= level; ++l) layers_[l].push_back(slot);
  store_node(slot, vector, std::move(links), replaced.reusable_row, undo);
  // Equal levels keep the old entry point; with max_layer_ 2, a node of level 3 becomes the entry
  // and max_layer_ becomes 3.
  if (first || level > max_layer_) {
    entry_slot_ = slot;
    max_layer_ = top;
  }
  return {};
}

// Reverses one insert from its record. It must be the latest change, because it cuts lists back by
// size and pops the last slot and row.
void HnswIndex::roll_back(HnswInsertUndo&& undo) {
  // Lists are restored newest first, so a list saved twice ends up as its oldest copy.
  for (auto it = undo.old_neighbour_lists.rbegin(); it != undo.old_neighbour_lists.rend(); ++it) {
    links_[it->slot][it->layer] = std::move(it->ids);
    print_links(it->slot);
  }
  layers_.resize(undo.old_layer_sizes.size());
  for (size_t l = 0; l < layers_.size(); ++l) layers_[l].resize(undo.old_layer_sizes[l]);
  max_layer_ = undo.old_max_layer;
  entry_slot_ = undo.old_entry;
  node_count_ = undo.old_node_count;
  const uint32_t slot = undo.slot;
  const uint32_t row = row_of_slot_[slot];
  if (undo.had_node) {
    std::copy(undo.old_vector.begin(), undo.old_vector.end(), vectors_.begin() + static_cast<ptrdiff_t>(row * dim_));
    norms_[row] = undo.old_norm;
    links_[slot] = std::move(undo.old_links);
    print_links(slot);
    slots_[slot].text = std::move(undo.old_text);
  } else {
    row_of_slot_[slot] = kNoRow;
    links_[slot].clear();
    slots_[slot].text.clear();
    slots_[slot].links_text.clear();
    // Only a row this insert appended is removed, and it is the last row.
    if (undo.row_created) {
      norms_.pop_back();
      vectors_.resize(vectors_.size() - dim_);
    }
  }
  if (undo.slot_created) {
    // A slot this insert created is the last slot, so popping it reverses slot_for.
    slot_of_id_.erase(slots_.back().id);
    slots_.pop_back();
    links_.pop_back();
    row_of_slot_.pop_back();
  }
}

// Descends from the entry point with ef 1 on every layer above 0, then searches layer 0 with ef
// max(ef_search_, k). It turns similarities into distances, sorts them ascending and keeps the
// first k.
std::vector<ScoredId> HnswIndex::search(std::span<const float> query, size_t k) const {
  // A zero k, an empty graph or a query of the wrong length returns no hits.
  if (k == 0 || !entry_slot_ || node_count_ == 0 || query.size() != dim_) return {};
  const DistanceMetric metric = parsed_metric();
  const Scorer scorer(metric, query.data(), dim_);
  ScratchLease lease(scratch_pool_.get());
  Scratch& scratch = lease.get();
  uint32_t cur = *entry_slot_;
  bool have_cur = true;
  // layer is unsigned, so the loop stops after layer 1 and never wraps; with max_layer_ 0 it does
  // not run at all.
  for (uint64_t layer = max_layer_; layer >= 1; --layer) {
    search_layer(scorer, std::span<const uint32_t>(&cur, have_cur ? 1 : 0), 1, layer, scratch);
    // A search of ef 1 keeps at most one result.
    have_cur = !scratch.results.empty();
    if (have_cur) cur = scratch.results.front().slot;
  }
  search_layer(scorer, std::span<const uint32_t>(&cur, have_cur ? 1 : 0), std::max<uint64_t>(ef_search_, k), 0,
               scratch);
  std::vector<Candidate> found = scratch.results;
  // From here the similarity field carries the distance.
  for (auto& c : found) c.similarity = metric.distance_from_similarity(c.similarity);
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return distance_before(a.similarity, b.similarity); });
  if (found.size() > k) found.resize(k);
  std::vector<ScoredId> hits;
  hits.reserve(found.size());
  for (const auto& c : found) hits.push_back(ScoredId{slots_[c.slot].id, c.similarity});
  return hits;
}

}  // namespace norvane::vector
