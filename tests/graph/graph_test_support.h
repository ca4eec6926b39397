// Shared fixture for the graph tests: a fresh directory per test and a few readers of
// the graph file.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "graph/graph_store.h"
#include "util/atomic_file.h"

namespace norvane::graph::testing {

class GraphDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("norvane_graph_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir() const { return dir_.string(); }
  std::string graph_file() const { return (dir_ / "_graph.json").string(); }
  std::string file_text() const { return util::read_whole_file(graph_file()).value_or("<missing>"); }
  bool file_exists() const { return std::filesystem::exists(graph_file()); }

  // A store opened the way the C interface opens one: built empty, then loaded.
  std::unique_ptr<GraphStore> open_store() const {
    auto store = std::make_unique<GraphStore>(dir());
    store->load();
    return store;
  }

  std::filesystem::path dir_;
};

inline std::vector<std::string> ids_of(const std::vector<GraphNode>& nodes) {
  std::vector<std::string> ids;
  for (const auto& node : nodes) ids.push_back(node.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

inline std::vector<std::string> ids_of(const std::vector<GraphEdge>& edges) {
  std::vector<std::string> ids;
  for (const auto& edge : edges) ids.push_back(edge.id);
  return ids;
}

}  // namespace norvane::graph::testing
