#include "vector/distance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define NORVANE_ROWS_AVX2 1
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

// Continues a grouped dot product from component i: whole groups of four, then the rest
// one at a time.
float grouped_dot_from(float sum, const float* a, const float* b, size_t i, size_t n) {
  for (; i + 4 <= n; i += 4) {
    float group = a[i] * b[i] + a[i + 1] * b[i + 1];
    group = group + a[i + 2] * b[i + 2];
    group = group + a[i + 3] * b[i + 3];
    sum += group;
  }
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float squared_euclidean_from(float sum, const float* a, const float* b, size_t i, size_t n) {
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    sum = sum + d * d;
  }
  return sum;
}

#if defined(NORVANE_ROWS_AVX2)
bool rows_side_by_side() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// After the call, register m holds component m of each of the eight rows (lane j: row j).
__attribute__((target("avx2"))) inline void transpose8(__m256& r0, __m256& r1, __m256& r2, __m256& r3, __m256& r4,
                                                       __m256& r5, __m256& r6, __m256& r7) {
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
  const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
  const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 t4 = _mm256_unpacklo_ps(r4, r5);
  const __m256 t5 = _mm256_unpackhi_ps(r4, r5);
  const __m256 t6 = _mm256_unpacklo_ps(r6, r7);
  const __m256 t7 = _mm256_unpackhi_ps(r6, r7);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r0 = _mm256_permute2f128_ps(u0, u4, 0x20);
  r1 = _mm256_permute2f128_ps(u1, u5, 0x20);
  r2 = _mm256_permute2f128_ps(u2, u6, 0x20);
  r3 = _mm256_permute2f128_ps(u3, u7, 0x20);
  r4 = _mm256_permute2f128_ps(u0, u4, 0x31);
  r5 = _mm256_permute2f128_ps(u1, u5, 0x31);
  r6 = _mm256_permute2f128_ps(u2, u6, 0x31);
  r7 = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Eight rows side by side over the components [0, n rounded down to 8); the running sums
// land in sums[0..7]. Returns how many components were done. Only plain multiplies and
// adds, no fused ones, so each lane rounds exactly as the one-row loop does.
template <bool Euclidean>
__attribute__((target("avx2"))) size_t eight_rows_avx2(const float* const* rows, const float* query, size_t n,
                                                       float* sums) {
  __m256 sum = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 c[8] = {_mm256_loadu_ps(rows[0] + i), _mm256_loadu_ps(rows[1] + i), _mm256_loadu_ps(rows[2] + i),
                   _mm256_loadu_ps(rows[3] + i), _mm256_loadu_ps(rows[4] + i), _mm256_loadu_ps(rows[5] + i),
                   _mm256_loadu_ps(rows[6] + i), _mm256_loadu_ps(rows[7] + i)};
    transpose8(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
    if constexpr (Euclidean) {
#pragma GCC unroll 8
      for (size_t m = 0; m < 8; ++m) {
        const __m256 d = _mm256_sub_ps(c[m], _mm256_set1_ps(query[i + m]));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(d, d));
      }
    } else {
      __m256 p[8];
#pragma GCC unroll 8
      for (size_t m = 0; m < 8; ++m) p[m] = _mm256_mul_ps(c[m], _mm256_set1_ps(query[i + m]));
      const __m256 low = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(p[0], p[1]), p[2]), p[3]);
      sum = _mm256_add_ps(sum, low);
      const __m256 high = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(p[4], p[5]), p[6]), p[7]);
      sum = _mm256_add_ps(sum, high);
    }
  }
  _mm256_storeu_ps(sums, sum);
  return i;
}

template <bool Euclidean>
void rows_side_by_side_avx2(const float* const* rows, size_t count, const float* query, size_t n, float* out) {
  for (size_t first = 0; first < count; first += 8) {
    const size_t here = std::min<size_t>(8, count - first);
    const float* group[8];
    // A short last group repeats its first row in the unused lanes.
    for (size_t j = 0; j < 8; ++j) group[j] = rows[first + (j < here ? j : 0)];
    float sums[8];
    const size_t done = eight_rows_avx2<Euclidean>(group, query, n, sums);
    for (size_t j = 0; j < here; ++j) {
      out[first + j] = Euclidean ? squared_euclidean_from(sums[j], group[j], query, done, n)
                                 : grouped_dot_from(sums[j], group[j], query, done, n);
    }
  }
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
  return grouped_dot_from(sum, a, b, i, n);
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
  return squared_euclidean_from(0.0f, a, b, 0, n);
}

void grouped_dot_rows(const float* const* rows, size_t count, const float* query, size_t n, float* out) {
#if defined(NORVANE_ROWS_AVX2)
  if (rows_side_by_side()) return rows_side_by_side_avx2<false>(rows, count, query, n, out);
#endif
  for (size_t j = 0; j < count; ++j) out[j] = grouped_dot(rows[j], query, n);
}

void squared_euclidean_rows(const float* const* rows, size_t count, const float* query, size_t n, float* out) {
#if defined(NORVANE_ROWS_AVX2)
  if (rows_side_by_side()) return rows_side_by_side_avx2<true>(rows, count, query, n, out);
#endif
  for (size_t j = 0; j < count; ++j) out[j] = squared_euclidean_sum(rows[j], query, n);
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
