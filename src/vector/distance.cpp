#include "vector/distance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace norvane::vector {
namespace {

constexpr float kMinCosineDenominator = 1e-10f;

// Lower-cases ASCII letters only. The metric words are ASCII, and no non-ASCII
// character lower-cases (in the full Unicode mapping) to one of their letters, so a word
// holding any non-ASCII byte can never match: the result is the same as with Unicode
// lower-casing.
bool equals_lowercased(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

#if defined(__SSE2__)
// Four groups at once: the products of each group land in one register, a transpose puts
// component j of every group in register j, and lane-wise adds then form each group's
// ((p0 + p1) + p2) + p3 exactly as the scalar loop does. The group values are added to the
// running sum one at a time, in order.
float grouped_dot_sse(const float* a, const float* b, size_t n, size_t& done) {
  float sum = 0.0f;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128 p0 = _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
    __m128 p1 = _mm_mul_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4));
    __m128 p2 = _mm_mul_ps(_mm_loadu_ps(a + i + 8), _mm_loadu_ps(b + i + 8));
    __m128 p3 = _mm_mul_ps(_mm_loadu_ps(a + i + 12), _mm_loadu_ps(b + i + 12));
    _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
    const __m128 groups = _mm_add_ps(_mm_add_ps(_mm_add_ps(p0, p1), p2), p3);
    alignas(16) float g[4];
    _mm_store_ps(g, groups);
    sum += g[0];
    sum += g[1];
    sum += g[2];
    sum += g[3];
  }
  done = i;
  return sum;
}
#endif

}  // namespace

std::optional<DistanceMetric> DistanceMetric::parse(std::string_view word) {
  if (equals_lowercased(word, "cosine")) return DistanceMetric(Cosine);
  if (equals_lowercased(word, "euclidean") || equals_lowercased(word, "l2")) return DistanceMetric(Euclidean);
  if (equals_lowercased(word, "dot") || equals_lowercased(word, "dot_product") ||
      equals_lowercased(word, "inner_product")) {
    return DistanceMetric(Dot);
  }
  return std::nullopt;
}

float grouped_dot(const float* a, const float* b, size_t n) {
  float sum = 0.0f;
  size_t i = 0;
#if defined(__SSE2__)
  sum = grouped_dot_sse(a, b, n, i);
#endif
  for (; i + 4 <= n; i += 4) {
    float group = a[i] * b[i] + a[i + 1] * b[i + 1];
    group = group + a[i + 2] * b[i + 2];
    group = group + a[i + 3] * b[i + 3];
    sum += group;
  }
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float cosine_from_sums(float sab, float saa, float sbb) {
  const float denominator = std::sqrt(saa) * std::sqrt(sbb);
  if (denominator < kMinCosineDenominator) return 0.0f;
  const float quotient = sab / denominator;
  if (quotient < -1.0f) return -1.0f;
  if (quotient > 1.0f) return 1.0f;
  return quotient;  // NaN stays NaN
}

float squared_euclidean_sum(const float* a, const float* b, size_t n) {
  float sum = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    sum = sum + d * d;
  }
  return sum;
}

float vector_dot_product(std::span<const float> a, std::span<const float> b) {
  return grouped_dot(a.data(), b.data(), std::min(a.size(), b.size()));
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  return cosine_from_sums(grouped_dot(a.data(), b.data(), n), grouped_dot(a.data(), a.data(), n),
                          grouped_dot(b.data(), b.data(), n));
}

float euclidean_distance(std::span<const float> a, std::span<const float> b) {
  return std::sqrt(squared_euclidean_sum(a.data(), b.data(), std::min(a.size(), b.size())));
}

float DistanceMetric::similarity(std::span<const float> stored, std::span<const float> query) const {
  if (stored.size() != query.size()) return -std::numeric_limits<float>::infinity();
  switch (kind_) {
    case Cosine:
      return cosine_similarity(stored, query);
    case Euclidean:
      return -euclidean_distance(stored, query);
    case Dot:
      return vector_dot_product(stored, query);
  }
  return -std::numeric_limits<float>::infinity();
}

float DistanceMetric::distance_from_similarity(float similarity) const {
  return kind_ == Cosine ? 1.0f - similarity : -similarity;
}

float DistanceMetric::distance(std::span<const float> stored, std::span<const float> query) const {
  if (stored.size() != query.size()) return std::numeric_limits<float>::infinity();
  return distance_from_similarity(similarity(stored, query));
}

}  // namespace norvane::vector
