#include "vector/hnsw_index.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/clock.h"

namespace norvane::vector {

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
  Scorer(DistanceMetric metric, const float* query, size_t dim)
      : metric_(metric), query_(query), dim_(dim), query_norm_(grouped_dot(query, query, dim)) {}

  float similarity(const float* row, float row_norm) const {
    switch (metric_.kind()) {
      case DistanceMetric::Cosine:
        return cosine_from_sums(grouped_dot(row, query_, dim_), row_norm, query_norm_);
      case DistanceMetric::Euclidean:
        return -std::sqrt(squared_euclidean_sum(row, query_, dim_));
      case DistanceMetric::Dot:
        return grouped_dot(row, query_, dim_);
    }
    return -std::numeric_limits<float>::infinity();
  }

 private:
  DistanceMetric metric_;
  const float* query_;
  size_t dim_;
  float query_norm_;
};

// The ids one layer search has met: a bitmap over slot numbers, local to the call.
class HnswIndex::VisitedSet {
 public:
  explicit VisitedSet(size_t slots) : bits_((slots + 63) / 64, 0) {}
  void clear() { std::fill(bits_.begin(), bits_.end(), 0); }
  // True when `slot` was not yet marked; marks it.
  bool mark(uint32_t slot) {
    uint64_t& word = bits_[slot >> 6];
    const uint64_t bit = uint64_t{1} << (slot & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  std::vector<uint64_t> bits_;
};

namespace {

uint64_t seed_from_device() {
  try {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (const std::exception&) {
    return static_cast<uint64_t>(util::unix_nanos()) ^ static_cast<uint64_t>(util::monotonic_nanos());
  }
}

}  // namespace

HnswIndex::HnswIndex(std::string metric, uint64_t dim) : metric_(std::move(metric)), dim_(dim), random_(seed_from_device()) {}

DistanceMetric HnswIndex::parsed_metric() const {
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
  if (!slot || !has_node(*slot) || layer >= slots_[*slot].links.size()) return std::nullopt;
  std::vector<std::string_view> ids;
  for (const uint32_t s : slots_[*slot].links[layer]) ids.emplace_back(slots_[s].id);
  return ids;
}

std::vector<std::vector<std::string_view>> HnswIndex::layers() const {
  std::vector<std::vector<std::string_view>> out(layers_.size());
  for (size_t l = 0; l < layers_.size(); ++l) {
    for (const uint32_t s : layers_[l]) out[l].emplace_back(slots_[s].id);
  }
  return out;
}

std::expected<uint32_t, std::string> HnswIndex::slot_for(std::string_view id) {
  if (const auto slot = find_slot(id)) return *slot;
  if (slots_.size() >= kNoRow - 1) return std::unexpected(std::string("Vector index holds too many ids"));
  const auto slot = static_cast<uint32_t>(slots_.size());
  slots_.push_back(Slot{std::string(id), {}});
  row_of_slot_.push_back(kNoRow);
  slot_of_id_.emplace(slots_.back().id, slot);
  return slot;
}

uint64_t HnswIndex::random_level() {
  // 53 random bits give a double in [0, 1) without the rounding up to 1.0 that the
  // standard distributions allow.
  double r = static_cast<double>(random_() >> 11) * 0x1.0p-53;
  if (r < 0.001) r = 0.001;
  const double x = std::log(1.0 / r) * (1.0 / std::log(static_cast<double>(m_)));
  uint64_t level = 0;
  if (std::isnan(x) || x <= 0.0) {
    level = 0;
  } else if (x >= 18446744073709551616.0) {
    level = std::numeric_limits<uint64_t>::max();
  } else {
    level = static_cast<uint64_t>(x);
  }
  return std::min(level, kMaxLevel);
}

std::vector<HnswIndex::Candidate> HnswIndex::search_layer(const Scorer& scorer, std::span<const uint32_t> entries,
                                                          uint64_t ef, uint64_t layer, VisitedSet& visited) const {
  // candidates: the most similar on top; results: the least similar on top.
  const auto candidate_order = [](const Candidate& a, const Candidate& b) {
    return similarity_before(b.similarity, a.similarity);
  };
  const auto result_order = [](const Candidate& a, const Candidate& b) {
    return similarity_before(a.similarity, b.similarity);
  };
  std::vector<Candidate> candidates;
  std::vector<Candidate> results;
  visited.clear();
  for (const uint32_t e : entries) {
    if (!has_node(e) || !visited.mark(e)) continue;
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
    if (results.size() >= ef && similarity_before(worst, c.similarity)) break;
    const auto& links = slots_[c.slot].links;
    if (!has_node(c.slot) || layer >= links.size()) continue;
    const auto& neighbours = links[layer];
    // Fetch the neighbours' vectors ahead of scoring them: the walk is bound by memory.
    for (const uint32_t n : neighbours) {
      if (has_node(n)) __builtin_prefetch(row_data(row_of_slot_[n]));
    }
    for (const uint32_t n : neighbours) {
      if (!visited.mark(n) || !has_node(n)) continue;
      const uint32_t row = row_of_slot_[n];
      const float s = scorer.similarity(row_data(row), norms_[row]);
      const float least = results.empty() ? kNoResult : results.front().similarity;
      if (results.size() < ef || similarity_before(s, least)) {
        candidates.push_back(Candidate{s, n});
        std::push_heap(candidates.begin(), candidates.end(), candidate_order);
        results.push_back(Candidate{s, n});
        std::push_heap(results.begin(), results.end(), result_order);
        if (results.size() > ef) {
          std::pop_heap(results.begin(), results.end(), result_order);
          results.pop_back();
        }
      }
    }
  }
  return results;
}

std::vector<HnswIndex::Candidate> HnswIndex::score_candidates(const Scorer& scorer,
                                                              std::span<const uint32_t> slots) const {
  std::vector<Candidate> scored;
  scored.reserve(slots.size());
  for (const uint32_t s : slots) {
    if (!has_node(s)) continue;
    const uint32_t row = row_of_slot_[s];
    scored.push_back(Candidate{scorer.similarity(row_data(row), norms_[row]), s});
  }
  return scored;
}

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
  norms_[row] = grouped_dot(vector.data(), vector.data(), vector.size());
  row_of_slot_[slot] = row;
  slots_[slot].links = std::move(links);
  ++node_count_;
}

std::expected<void, std::string> HnswIndex::insert(std::string_view id, std::span<const float> vector,
                                                   HnswInsertUndo* undo) {
  if (vector.size() != dim_) {
    return std::unexpected("Vector dim " + std::to_string(vector.size()) + " != index dim " + std::to_string(dim_));
  }
  if (auto finite = check_finite_components(vector); !finite) return finite;
  const bool slot_existed = find_slot(id).has_value();
  const auto slot_or = slot_for(id);
  if (!slot_or) return std::unexpected(slot_or.error());
  const uint32_t slot = *slot_or;

  if (undo) {
    *undo = HnswInsertUndo{};
    undo->slot = slot;
    undo->slot_created = !slot_existed;
    undo->old_max_layer = max_layer_;
    undo->old_entry = entry_slot_;
    undo->old_node_count = node_count_;
    for (const auto& list : layers_) undo->old_layer_sizes.push_back(list.size());
  }

  // Replacing an id: its node goes; lists that name the id lead to the new node later.
  uint32_t reusable_row = kNoRow;
  bool replacing_entry = false;
  uint64_t old_level = 0;
  std::vector<uint32_t> entry_neighbours;
  uint64_t entry_neighbour_layer = 0;
  if (has_node(slot)) {
    reusable_row = row_of_slot_[slot];
    auto& old_links = slots_[slot].links;
    if (undo) {
      undo->had_node = true;
      const float* old = row_data(reusable_row);
      undo->old_vector.assign(old, old + dim_);
      undo->old_norm = norms_[reusable_row];
      undo->old_links = old_links;
    }
    if (entry_slot_ == slot) {
      // The entry point is being replaced. Searching from it once it is gone would find
      // nothing and cut every other node off, so start from its neighbours on the highest
      // layer where it has any, and keep the new node at least at its level so it stays
      // the entry point on every layer.
      replacing_entry = true;
      old_level = old_links.empty() ? 0 : old_links.size() - 1;
      for (uint64_t l = std::min<uint64_t>(max_layer_, old_level) + 1; l-- > 0;) {
        if (l >= old_links.size()) continue;
        for (const uint32_t n : old_links[l]) {
          if (n != slot && has_node(n)) entry_neighbours.push_back(n);
        }
        if (!entry_neighbours.empty()) {
          entry_neighbour_layer = l;
          break;
        }
      }
    }
    row_of_slot_[slot] = kNoRow;
    old_links.clear();
    --node_count_;
  }

  uint64_t level = random_level();
  if (replacing_entry) level = std::max(level, old_level);
  const uint64_t top = std::max(max_layer_, level);
  if (layers_.size() < top + 1) layers_.resize(top + 1);
  std::vector<std::vector<uint32_t>> links(level + 1);

  const auto finish = [&](std::vector<std::vector<uint32_t>> final_links) {
    for (uint64_t l = 0; l <= level; ++l) layers_[l].push_back(slot);
    store_node(slot, vector, std::move(final_links), reusable_row, undo);
  };

  if (!entry_slot_) {
    finish(std::move(links));
    entry_slot_ = slot;
    max_layer_ = top;
    return {};
  }

  const DistanceMetric metric = parsed_metric();
  const Scorer scorer(metric, vector.data(), dim_);
  VisitedSet visited(slots_.size());
  std::vector<uint32_t> cur;
  bool have_start = true;
  uint64_t start_layer = max_layer_;
  if (replacing_entry) {
    have_start = !entry_neighbours.empty();
    cur = std::move(entry_neighbours);
    start_layer = entry_neighbour_layer;
  } else {
    cur.push_back(*entry_slot_);
  }

  if (have_start) {
    for (uint64_t layer = start_layer; layer > level; --layer) {
      const auto found = search_layer(scorer, cur, 1, layer, visited);
      cur.clear();
      for (const auto& c : found) cur.push_back(c.slot);
    }
    const uint64_t saturated_cap = m_ > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max()
                                                                                 : 2 * m_;
    for (uint64_t layer = std::min(start_layer, level) + 1; layer-- > 0;) {
      auto found = search_layer(scorer, cur, ef_construction_, layer, visited);
      cur.clear();
      for (const auto& c : found) cur.push_back(c.slot);
      links[layer] = select_neighbors(std::move(found), m_);
      for (const uint32_t s : links[layer]) {
        auto& neighbour_links = slots_[s].links;
        if (layer >= neighbour_links.size()) continue;
        auto& list = neighbour_links[layer];
        if (undo) undo->old_neighbour_lists.push_back({s, static_cast<uint32_t>(layer), list});
        list.push_back(slot);
        if (list.size() > saturated_cap) {
          // The new node is not stored yet, so it names no node here and drops out.
          const uint32_t row = row_of_slot_[s];
          const Scorer neighbour_scorer(metric, row_data(row), dim_);
          list = select_neighbors(score_candidates(neighbour_scorer, list), m_);
        }
      }
    }
  }

  finish(std::move(links));
  if (level > max_layer_) {
    max_layer_ = level;
    entry_slot_ = slot;
  }
  return {};
}

void HnswIndex::roll_back(HnswInsertUndo&& undo) {
  for (auto it = undo.old_neighbour_lists.rbegin(); it != undo.old_neighbour_lists.rend(); ++it) {
    slots_[it->slot].links[it->layer] = std::move(it->ids);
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
    slots_[slot].links = std::move(undo.old_links);
  } else {
    row_of_slot_[slot] = kNoRow;
    slots_[slot].links.clear();
    if (undo.row_created) {
      norms_.pop_back();
      vectors_.resize(vectors_.size() - dim_);
    }
  }
  if (undo.slot_created) {
    slot_of_id_.erase(slots_.back().id);
    slots_.pop_back();
    row_of_slot_.pop_back();
  }
}

std::vector<ScoredId> HnswIndex::search(std::span<const float> query, size_t k) const {
  if (k == 0 || !entry_slot_ || node_count_ == 0 || query.size() != dim_) return {};
  const DistanceMetric metric = parsed_metric();
  const Scorer scorer(metric, query.data(), dim_);
  VisitedSet visited(slots_.size());
  std::vector<uint32_t> cur{*entry_slot_};
  for (uint64_t layer = max_layer_; layer >= 1; --layer) {
    const auto found = search_layer(scorer, cur, 1, layer, visited);
    cur.clear();
    for (const auto& c : found) cur.push_back(c.slot);
  }
  auto found = search_layer(scorer, cur, std::max<uint64_t>(ef_search_, k), 0, visited);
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
