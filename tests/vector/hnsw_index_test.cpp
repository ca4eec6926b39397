/*
 * Tests the HNSW graph index. It covers how the first inserts set the entry point and link nodes,
 * refusal of bad vectors without change, and k-nearest search in distance order. It also checks
 * replacement of an existing id, bounds on neighbour lists and levels, NaN ordering, exact
 * roll-back of an insert through its undo record, and recall against brute force. The text from
 * index_file_json serves as a snapshot for comparing whole index states.
 */
#include "vector/hnsw_index.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "vector/hnsw_index_file.h"

namespace norvane::vector {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Components are standard normal and fixed by the seed, so every run sees the same vectors.
std::vector<std::vector<float>> random_vectors(size_t count, size_t dim, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> out(count, std::vector<float>(dim));
  for (auto& v : out) {
    for (auto& x : v) x = normal(random);
  }
  return out;
}

// Equal file texts are taken as proof that nothing in the index changed.
std::string file_text(const HnswIndex& index) { return index_file_json(index, "{}"); }

TEST(HnswIndex, FirstInsertIsTheEntryPointAndTheSecondLinksBothWays) {
  HnswIndex index("cosine", 2);
  EXPECT_FALSE(index.entry_point().has_value());
  ASSERT_TRUE(index.insert("a", std::vector<float>{1, 0}).has_value());
  EXPECT_EQ(index.entry_point(), "a");
  // A lone node has no neighbours on layer 0; the second insert links each node to the other.
  EXPECT_THAT(*index.connections_of("a", 0), ElementsAre());
  ASSERT_TRUE(index.insert("b", std::vector<float>{0, 1}).has_value());
  EXPECT_THAT(*index.connections_of("b", 0), ElementsAre("a"));
  EXPECT_THAT(*index.connections_of("a", 0), ElementsAre("b"));
  EXPECT_EQ(index.size(), 2u);
}

TEST(HnswIndex, RefusesWrongLengthAndNonFiniteComponentsLeavingTheIndexUnchanged) {
  HnswIndex index("l2", 4);
  ASSERT_TRUE(index.insert("a", std::vector<float>{1, 2, 3, 4}).has_value());
  const std::string before = file_text(index);
  struct Case {
    std::vector<float> vector;
    std::string message;
  };
  // The component index in the message is zero-based: NAN at position 1 reports component 1. Both
  // an existing id and a new one must be refused the same way.
  const Case cases[] = {
      {{1, 2, 3}, "Vector dim 3 != index dim 4"},
      {{}, "Vector dim 0 != index dim 4"},
      {{1, NAN, 3, 4}, "Vector component 1 is not a finite number"},
      {{1, 2, 3, -INFINITY}, "Vector component 3 is not a finite number"},
  };
  for (const auto& c : cases) {
    for (const char* id : {"a", "new"}) {
      const auto result = index.insert(id, c.vector);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.message);
    }
  }
  EXPECT_EQ(file_text(index), before);
  EXPECT_FALSE(index.vector_of("new").has_value());
}

TEST(HnswIndex, SearchReturnsAtMostKNearestFirstWithDistances) {
  HnswIndex index("euclidean", 1);
  // An empty index and k = 0 give no hits rather than an error, and a k above the size returns
  // every node there is.
  EXPECT_TRUE(index.search(std::vector<float>{0}, 5).empty());  // empty index
  ASSERT_TRUE(index.insert("only", std::vector<float>{3}).has_value());
  EXPECT_TRUE(index.search(std::vector<float>{0}, 0).empty());
  for (size_t k : {1, 2, 10}) {
    const auto hits = index.search(std::vector<float>{0}, k);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].id, "only");
    EXPECT_EQ(hits[0].score, 3.0f);
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(index.insert(std::to_string(i), std::vector<float>{float(i)}).has_value());
  const auto hits = index.search(std::vector<float>{10.2f}, 4);
  ASSERT_EQ(hits.size(), 4u);
  // For the query 10.2, node 10 is 0.2 away and 11 is 0.8 away, then 9 and 12 at 1.2 and 1.8; only
  // the first two are pinned, and the scores must not decrease.
  EXPECT_EQ(hits[0].id, "10");
  EXPECT_EQ(hits[1].id, "11");
  for (size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].score, hits[i].score);
}

TEST(HnswIndex, ScoresOfEachMetricAreDistances) {
  struct Case {
    const char* metric;
    float expected;
  };
  // stored {1, 0}, query {2, 2}
  const Case cases[] = {{"cosine", 1.0f - 2.0f / (1.0f * std::sqrt(8.0f))},
                        {"EUCLIDEAN", std::sqrt(5.0f)},
                        {"dot_product", -2.0f},
                        {"no such metric", 1.0f - 2.0f / (1.0f * std::sqrt(8.0f))}};  // falls back to cosine
  // Stored {1, 0} against {2, 2}: dot scores -(2 + 0) = -2, Euclidean sqrt(1 + 4), cosine 1 -
  // 2/sqrt(8). Metric names match regardless of case, and an unknown name builds a cosine index.
  for (const auto& c : cases) {
    HnswIndex index(c.metric, 2);
    ASSERT_TRUE(index.insert("v", std::vector<float>{1, 0}).has_value());
    const auto hits = index.search(std::vector<float>{2, 2}, 1);
    ASSERT_EQ(hits.size(), 1u) << c.metric;
    EXPECT_FLOAT_EQ(hits[0].score, c.expected) << c.metric;
  }
}

TEST(HnswIndex, ReplacingAnIdKeepsOneVectorAndRecordsTheInsertInLayers) {
  HnswIndex index("l2", 2);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(index.insert(std::to_string(i), std::vector<float>{float(i), 0}).has_value());
  // The replaced id is chosen so that it is not the entry point, which the next test covers.
  const std::string replaced = *index.entry_point() == "5" ? "6" : "5";
  ASSERT_TRUE(index.insert(replaced, std::vector<float>{100, 100}).has_value());
  EXPECT_EQ(index.size(), 10u);
  EXPECT_THAT(*index.vector_of(replaced), ElementsAre(100.0f, 100.0f));
  size_t listed = 0;
  const auto layers = index.layers();
  // After the replacement, layer 0 lists the id twice, since the layer lists record each insert,
  // while size() still counts 10 distinct ids.
  for (auto id : layers[0]) listed += id == replaced;
  EXPECT_EQ(listed, 2u);
  const auto hits = index.search(std::vector<float>{99, 99}, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, replaced);
}

TEST(HnswIndex, ReplacingTheEntryPointKeepsEveryNodeReachable) {
  for (const char* metric : {"l2", "cosine"}) {
    HnswIndex index(metric, 8);
    const auto vectors = random_vectors(300, 8, 11);
    for (size_t i = 0; i < vectors.size(); ++i) ASSERT_TRUE(index.insert(std::to_string(i), vectors[i]).has_value());
    const std::string entry(*index.entry_point());
    // Re-inserting the entry point's id with a new vector must keep it as the entry point without
    // cutting other nodes off the graph.
    ASSERT_TRUE(index.insert(entry, random_vectors(1, 8, 99)[0]).has_value());
    EXPECT_EQ(index.entry_point(), entry);
    size_t found = 0;
    for (size_t i = 0; i < vectors.size(); ++i) {
      const std::string id = std::to_string(i);
      const auto hits = index.search(*index.vector_of(id), 10);
      for (const auto& hit : hits) found += hit.id == id;
    }
    EXPECT_GE(found, 297u) << metric;  // cut off nodes would be missed by the hundred
  }
}

TEST(HnswIndex, NeighbourListsStayWithinTwiceMAndLevelsWithinTwo) {
  HnswIndex index("l2", 4);
  const auto vectors = random_vectors(600, 4, 5);
  // Many near-duplicates around one point attract back-links to the same nodes.
  for (size_t i = 0; i < vectors.size(); ++i) {
    auto v = vectors[i];
    if (i % 2) for (auto& x : v) x *= 0.01f;
    ASSERT_TRUE(index.insert(fmt::format("n{}", i), v).has_value());
  }
  // For 600 nodes there are at most three layers, and every neighbour list on every layer holds at
  // most 32 ids.
  EXPECT_LE(index.layers().size(), 3u);
  EXPECT_LE(index.max_layer(), 2u);
  for (size_t i = 0; i < vectors.size(); ++i) {
    for (size_t layer = 0; layer < 3; ++layer) {
      // connections_of returns nothing for a layer the node is not on, so those layers are
      // skipped.
      if (auto list = index.connections_of(fmt::format("n{}", i), layer)) {
        EXPECT_LE(list->size(), 32u);
      }
    }
  }
}

TEST(HnswIndex, OverflowingScoresAreOrderedNanLast) {
  HnswIndex index("dot", 2);
  ASSERT_TRUE(index.insert("zero_dot", std::vector<float>{1, 1}).has_value());
  ASSERT_TRUE(index.insert("nan_dot", std::vector<float>{3e38f, 3e38f}).has_value());
  ASSERT_TRUE(index.insert("big_dot", std::vector<float>{1, 0}).has_value());
  // Dot distances for this query: big_dot -3e38, the nearest; zero_dot 3e38 - 3e38 = 0; nan_dot
  // overflows to inf + (-inf) = NaN, which must sort last.
  const auto hits = index.search(std::vector<float>{3e38f, -3e38f}, 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, "big_dot");
  EXPECT_EQ(hits[1].id, "zero_dot");
  EXPECT_EQ(hits[2].id, "nan_dot");
  EXPECT_TRUE(std::isnan(hits[2].score));
}

TEST(HnswIndex, RollBackRestoresTheIndexExactly) {
  HnswIndex index("cosine", 4);
  const auto vectors = random_vectors(80, 4, 3);
  for (size_t i = 0; i < vectors.size(); ++i) ASSERT_TRUE(index.insert(std::to_string(i), vectors[i]).has_value());
  const std::string entry(*index.entry_point());
  const std::string before = file_text(index);
  for (const std::string& id : {std::string("fresh"), std::string("7"), entry}) {
    for (int round = 0; round < 5; ++round) {
      // Each round inserts with an undo record and rolls it back at once, for a new id, an
      // existing id and the entry point's id; the file text must match the original every time.
      HnswInsertUndo undo;
      ASSERT_TRUE(index.insert(id, random_vectors(1, 4, 100 + round)[0], &undo).has_value());
      index.roll_back(std::move(undo));
      ASSERT_EQ(file_text(index), before) << id;
    }
  }
  EXPECT_FALSE(index.vector_of("fresh").has_value());
  EXPECT_EQ(index.size(), 80u);
}

// Returns the share of the true ten nearest, by brute-force distance under the same metric, that
// the index search also returns over 100 queries, or 0 if any insert fails.
double recall_at_10(const char* metric, size_t dim) {
  const auto data = random_vectors(2000, dim, 1);
  const auto queries = random_vectors(100, dim, 2);
  HnswIndex index(metric, dim);
  for (size_t i = 0; i < data.size(); ++i) {
    if (!index.insert(std::to_string(i), data[i])) return 0;
  }
  const DistanceMetric parsed = *DistanceMetric::parse(metric);
  size_t matched = 0;
  for (const auto& q : queries) {
    std::vector<ScoredId> all;
    for (size_t i = 0; i < data.size(); ++i) all.push_back({std::to_string(i), parsed.distance(data[i], q)});
    sort_ascending(all);
    std::set<std::string> truth;
    for (size_t i = 0; i < 10; ++i) truth.insert(all[i].id);
    for (const auto& hit : index.search(q, 10)) matched += truth.count(hit.id);
  }
  return static_cast<double>(matched) / (queries.size() * 10.0);
}

TEST(HnswIndex, RecallAtTenAgainstBruteForce) {
  for (const char* metric : {"cosine", "euclidean", "dot"}) {
    EXPECT_GE(recall_at_10(metric, 16), 0.95) << metric;
  }
}

}  // namespace
}  // namespace norvane::vector
