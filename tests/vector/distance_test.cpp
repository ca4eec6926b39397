/*
 * Tests the distance metrics and their kernels: parsing metric words, the edge cases of each
 * score, unequal lengths, and bit-exact agreement with reference loops that fix the order of float
 * sums, for one row and for many rows at once. As the expectations show, cosine distance is one
 * minus the similarity, Euclidean similarity is the negated distance, and dot distance is the
 * negated product.
 */
#include "vector/distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

namespace norvane::vector {
namespace {

TEST(DistanceMetricParse, WordsAreMatchedWithoutRegardToCase) {
  struct Case {
    std::string_view word;
    std::optional<DistanceMetric::Kind> kind;
  };
  // Words match whole and only up to case: leading or trailing spaces and abbreviations are
  // refused, and so is a word whose non-ASCII letter lower-cases to something close to an ASCII
  // one.
  const Case cases[] = {
      {"cosine", DistanceMetric::Cosine},   {"COSINE", DistanceMetric::Cosine},
      {"euclidean", DistanceMetric::Euclidean}, {"L2", DistanceMetric::Euclidean},
      {"dot", DistanceMetric::Dot},         {"Dot_Product", DistanceMetric::Dot},
      {"INNER_PRODUCT", DistanceMetric::Dot}, {"cos", std::nullopt},
      {"manhattan", std::nullopt},          {"", std::nullopt},
      {" cosine", std::nullopt},            {"cosine ", std::nullopt},
      {"COS\xC4\xB0NE", std::nullopt},  // dotted capital I lower-cases to i + combining dot
  };
  for (const auto& c : cases) {
    const auto parsed = DistanceMetric::parse(c.word);
    ASSERT_EQ(parsed.has_value(), c.kind.has_value()) << c.word;
    if (parsed) {
      EXPECT_EQ(parsed->kind(), *c.kind) << c.word;
    }
  }
}

TEST(DistanceKernels, EdgeCases) {
  const std::vector<float> zero{0, 0, 0};
  const std::vector<float> v{1, 2, 3};
  const std::vector<float> neg{-1, -2, -3};
  const std::vector<float> tiny{1e-6f, 0, 0};
  const DistanceMetric cosine(DistanceMetric::Cosine);
  const DistanceMetric euclid(DistanceMetric::Euclidean);
  const DistanceMetric dot(DistanceMetric::Dot);

  // A zero vector has no direction, so cosine similarity is 0 and its distance 1 in either
  // argument order, not NaN.
  EXPECT_EQ(cosine.similarity(zero, v), 0.0f);
  EXPECT_EQ(cosine.similarity(v, zero), 0.0f);
  EXPECT_EQ(cosine.distance(zero, v), 1.0f);
  const std::vector<float> exact{3, 4, 0};  // norm 5: the quotient is exactly 1
  EXPECT_EQ(cosine.similarity(exact, exact), 1.0f);
  EXPECT_EQ(cosine.distance(exact, exact), 0.0f);
  EXPECT_EQ(cosine.similarity(exact, std::vector<float>{-3, -4, 0}), -1.0f);
  EXPECT_EQ(cosine.distance(exact, std::vector<float>{-3, -4, 0}), 2.0f);
  EXPECT_LE(cosine.similarity(v, v), 1.0f);  // rounding may fall just short of 1, never above
  EXPECT_GE(cosine.distance(v, v), 0.0f);
  EXPECT_LT(cosine.distance(v, v), 1e-6f);
  EXPECT_GE(cosine.similarity(v, neg), -1.0f);
  // Norms multiply to 1e-12, below the 1e-10 floor: not 1.
  EXPECT_EQ(cosine_similarity(tiny, tiny), 0.0f);

  // Euclidean similarity of identical vectors is -0.0, the negated zero distance: it compares
  // equal to 0 but keeps its sign bit set.
  EXPECT_EQ(euclid.distance(v, v), 0.0f);
  EXPECT_EQ(euclid.similarity(v, v), 0.0f);
  EXPECT_TRUE(std::signbit(euclid.similarity(v, v)));
  EXPECT_EQ(euclidean_distance(std::vector<float>{0, 0}, std::vector<float>{3, 4}), 5.0f);

  // v·neg = -(1 + 4 + 9) = -14, and the dot distance is its negation, 14.
  EXPECT_EQ(dot.similarity(v, neg), -14.0f);
  EXPECT_EQ(dot.distance(v, neg), 14.0f);
  EXPECT_EQ(dot.distance(std::vector<float>{1, 0}, std::vector<float>{0, 1}), 0.0f);
  EXPECT_EQ(vector_dot_product(std::vector<float>{}, std::vector<float>{}), 0.0f);
}

TEST(DistanceKernels, UnequalLengthsScoreAsFarthest) {
  const std::vector<float> a{1, 2, 3};
  const std::vector<float> b{1, 2};
  for (auto kind : {DistanceMetric::Cosine, DistanceMetric::Euclidean, DistanceMetric::Dot}) {
    // A length mismatch yields the extreme scores for every metric: a similarity of minus infinity
    // and an infinite distance.
    EXPECT_EQ(DistanceMetric(kind).similarity(a, b), -INFINITY);
    EXPECT_EQ(DistanceMetric(kind).distance(a, b), INFINITY);
  }
}

// The rounding is part of the behaviour: groups of four summed left to right, each group
// added to the running sum, the remainder one at a time; Euclidean strictly in order.
float reference_grouped_dot(const std::vector<float>& a, const std::vector<float>& b) {
  volatile float sum = 0.0f;  // volatile: keep every rounding step
  size_t i = 0;
  // For n = 6, the first four products are summed as ((a0b0 + a1b1) + a2b2) + a3b3, that group is
  // added to sum, then the last two products are added one at a time.
  for (; i + 4 <= a.size(); i += 4) {
    volatile float g = a[i] * b[i];
    volatile float p = a[i + 1] * b[i + 1];
    g = g + p;
    p = a[i + 2] * b[i + 2];
    g = g + p;
    p = a[i + 3] * b[i + 3];
    g = g + p;
    sum = sum + g;
  }
  for (; i < a.size(); ++i) {
    volatile float p = a[i] * b[i];
    sum = sum + p;
  }
  return sum;
}

float reference_euclidean(const std::vector<float>& a, const std::vector<float>& b) {
  volatile float sum = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) {
    volatile float d = a[i] - b[i];
    volatile float sq = d * d;
    sum = sum + sq;
  }
  return std::sqrt(sum);
}

TEST(DistanceKernels, KeepTheFixedSummationOrderBitForBit) {
  std::mt19937 random(7);
  // Widely spread magnitudes make any reordering show in the low bits.
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-20, 20);
  // The lengths cover zero, tails of one to three after whole groups of four, and larger sizes
  // with and without a remainder.
  for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 33, 64, 100, 128, 131}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<float> a(n), b(n);
      for (size_t i = 0; i < n; ++i) {
        a[i] = std::ldexp(mantissa(random), exponent(random));
        b[i] = std::ldexp(mantissa(random), exponent(random));
      }
      const float dot = reference_grouped_dot(a, b);
      EXPECT_EQ(std::bit_cast<uint32_t>(vector_dot_product(a, b)), std::bit_cast<uint32_t>(dot)) << n;
      EXPECT_EQ(std::bit_cast<uint32_t>(euclidean_distance(a, b)), std::bit_cast<uint32_t>(reference_euclidean(a, b)))
          << n;
      const float saa = reference_grouped_dot(a, a);
      const float sbb = reference_grouped_dot(b, b);
      // The cosine denominator is the product of the two square roots, not the root of their
      // product; below 1e-10 the result is 0, otherwise the quotient is clamped to [-1, 1].
      volatile float den = std::sqrt(saa);
      den = den * std::sqrt(sbb);
      float expected_cos = den < 1e-10f ? 0.0f : std::clamp(dot / den, -1.0f, 1.0f);
      EXPECT_EQ(std::bit_cast<uint32_t>(cosine_similarity(a, b)), std::bit_cast<uint32_t>(expected_cos)) << n;
    }
  }
}

// Rows scored side by side must round exactly as each row scored alone, whatever the
// number of rows (full and short lane groups) and the length (whole blocks and tails).
TEST(DistanceKernels, RowsSideBySideMatchTheOneRowOrderBitForBit) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-20, 20);
  // Row counts and lengths fall on and just beside small powers of two, so both whole groups and
  // leftovers occur.
  for (size_t n : {0, 1, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 100, 128, 131}) {
    for (size_t count : {1, 2, 7, 8, 9, 16, 17, 70}) {
      std::vector<float> query(n);
      for (auto& x : query) x = std::ldexp(mantissa(random), exponent(random));
      std::vector<std::vector<float>> rows(count, std::vector<float>(n));
      std::vector<const float*> pointers;
      for (auto& row : rows) {
        for (auto& x : row) x = std::ldexp(mantissa(random), exponent(random));
        pointers.push_back(row.data());
      }
      std::vector<float> dots(count), squares(count);
      // Both kernels take row pointers, the row count, the query and the length, and write one
      // result per row into an output array that must hold count floats.
      grouped_dot_rows(pointers.data(), count, query.data(), n, dots.data());
      squared_euclidean_rows(pointers.data(), count, query.data(), n, squares.data());
      for (size_t j = 0; j < count; ++j) {
        EXPECT_EQ(std::bit_cast<uint32_t>(dots[j]), std::bit_cast<uint32_t>(reference_grouped_dot(rows[j], query)))
            << "n " << n << " count " << count << " row " << j;
        const float euclidean = reference_euclidean(rows[j], query);
        // squared_euclidean_rows gives the sum before the root; its square root must equal the
        // one-row Euclidean result bit for bit.
        EXPECT_EQ(std::bit_cast<uint32_t>(std::sqrt(squares[j])), std::bit_cast<uint32_t>(euclidean))
            << "n " << n << " count " << count << " row " << j;
      }
    }
  }
}

TEST(DistanceKernels, OverflowGivesNanNotACrash) {
  // Every product overflows to infinity, so the dot product and the denominator are both infinite
  // and their quotient is NaN; the Euclidean sum of overflowing squares is simply infinity.
  const std::vector<float> big{3e38f, -3e38f, 3e38f, -3e38f};
  EXPECT_TRUE(std::isnan(cosine_similarity(big, big)));
  EXPECT_EQ(euclidean_distance(big, std::vector<float>{0, 0, 0, 0}), INFINITY);
}

}  // namespace
}  // namespace norvane::vector
