// Distance metrics of the vector store: the metric words, the three kernels (dot
// product, cosine similarity, Euclidean distance) and the two score forms built on them:
// a similarity (higher is nearer) used inside the HNSW graph and a distance (lower is
// nearer) handed to callers.
//
// All arithmetic is in 32-bit floats and the summation order is fixed (groups of four
// summed left to right, each group added to one running sum; Euclidean strictly in index
// order), so every machine computes the same bits. Keep it that way: no reassociation,
// no fused multiply-add.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace norvane::vector {

class DistanceMetric {
 public:
  enum Kind : uint8_t { Cosine, Euclidean, Dot };

  constexpr DistanceMetric(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose

  // "cosine" -> Cosine; "euclidean", "l2" -> Euclidean; "dot", "dot_product",
  // "inner_product" -> Dot; compared after lower-casing, nothing trimmed.
  static std::optional<DistanceMetric> parse(std::string_view word);

  constexpr Kind kind() const { return kind_; }

  // Higher is nearer. `stored` is a graph node's vector, `query` the vector it is scored
  // against. Vectors of unequal length score as the farthest possible (-inf here, +inf
  // as a distance) instead of being read out of bounds.
  float similarity(std::span<const float> stored, std::span<const float> query) const;
  // Lower is nearer: 1 - cosine, the Euclidean distance, or minus the dot product.
  float distance(std::span<const float> stored, std::span<const float> query) const;
  // The distance form of a similarity of this metric; bit-identical to `distance`.
  float distance_from_similarity(float similarity) const;

  friend constexpr bool operator==(DistanceMetric, DistanceMetric) = default;

 private:
  Kind kind_;
};

float vector_dot_product(std::span<const float> a, std::span<const float> b);
float cosine_similarity(std::span<const float> a, std::span<const float> b);
float euclidean_distance(std::span<const float> a, std::span<const float> b);

// Building blocks for callers that cache a vector's squared norm: the grouped sum of
// a[i]*b[i] over n components (the dot product's rounding), and the cosine from its
// three grouped sums. cosine_similarity(a, b) ==
// cosine_from_sums(grouped_dot(a, b), grouped_dot(a, a), grouped_dot(b, b)) bit for bit.
float grouped_dot(const float* a, const float* b, size_t n);
float cosine_from_sums(float sab, float saa, float sbb);
float squared_euclidean_sum(const float* a, const float* b, size_t n);

// The same two sums for `count` stored rows against one query: out[j] is bit for bit
// grouped_dot(rows[j], query, n), resp. squared_euclidean_sum(rows[j], query, n). Where
// the processor allows, rows go side by side, one per vector lane, each lane adding in
// its row's own fixed order; the order inside a row never changes.
void grouped_dot_rows(const float* const* rows, size_t count, const float* query, size_t n, float* out);
void squared_euclidean_rows(const float* const* rows, size_t count, const float* query, size_t n, float* out);

}  // namespace norvane::vector
