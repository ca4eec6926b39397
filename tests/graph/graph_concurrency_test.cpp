/*
 * Four writer threads each make 20 nodes, link each from node_1 and delete every fifth. Meanwhile
 * a reader keeps running a match, an edge listing and a shortest path until the writers finish.
 * The test then checks the issued ids and, after a reopen, what reached the file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "graph_test_support.h"

namespace norvane::graph::testing {
namespace {

using GraphConcurrencyTest = GraphDirTest;

// Writers on several threads while a reader queries: every id is issued once, every
// change reaches the file, and the reader always sees whole rows.
TEST_F(GraphConcurrencyTest, ConcurrentChangesIssueDistinctIdsAndAllReachTheFile) {
  auto store = open_store();
  // Made first, so it takes node_1, the id every writer links from.
  ASSERT_TRUE(store->create_node("Root", {}));
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 20;
  std::atomic<bool> done{false};
  std::vector<std::vector<std::string>> issued(kWriters);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        auto node = store->create_node("T", {{"writer", w}});
        ASSERT_TRUE(node);
        issued[w].push_back(*node);
        ASSERT_TRUE(store->create_edge("E", "node_1", *node, {}));
        // Deletes at i of 4, 9, 14 and 19, so 16 of each writer's 20 nodes remain, 64 in all.
        if (i % 5 == 4) {
          ASSERT_EQ(store->delete_node(*node).value(), true);
        }
      }
    });
  }
  std::thread reader([&] {
    auto query = MatchQuery::parse("MATCH (a:Root)-[r:E]->(b) RETURN b");
    while (!done.load()) {
      for (const auto& row : store->execute_match(*query)) {
        ASSERT_EQ(row.bindings.size(), 1u);
        EXPECT_EQ(row.bindings[0].second["type"], "T");
      }
      for (const auto& edge : store->outgoing_edges("node_1")) EXPECT_EQ(edge.from_id, "node_1");
      (void)store->shortest_path("node_1", "node_2");
    }
  });
  for (auto& thread : threads) thread.join();
  done = true;
  reader.join();

  std::set<std::string> all;
  for (const auto& ids : issued) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kWriters * kPerWriter));
  auto reopened = open_store();
  // The Root plus the 64 remaining nodes. The deleted nodes' edges are gone as well, leaving 64
  // edges from node_1.
  EXPECT_EQ(reopened->list_nodes().size(), 1u + kWriters * kPerWriter * 4 / 5);
  EXPECT_EQ(reopened->outgoing_edges("node_1").size(), static_cast<size_t>(kWriters * kPerWriter * 4 / 5));
  // Root took node_1 and the 80 writer nodes took node_2 to node_81, so the next id is node_82.
  // Deleted ids are not reused, and the counter survives the reopen.
  EXPECT_EQ(reopened->create_node("T", {}).value(), "node_" + std::to_string(2 + kWriters * kPerWriter));
}

}  // namespace
}  // namespace norvane::graph::testing
