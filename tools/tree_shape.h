// A survey of how full a tree's pages are: for each family of keys (a name the caller's
// function gives a leaf's first key), the leaves, their entries and body bytes in use; and
// for the internal levels, the nodes and keys. Reads only, and walks every page once: a
// tool for benchmarks and tests, not for the insert path.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "io/mmap_file.h"
#include "storage/db_error.h"

namespace norvane::storage::btree {

struct LeafFill {
  uint64_t leaves = 0;
  uint64_t entries = 0;
  uint64_t bytes_used = 0;  // body bytes the entries take
  double entries_per_leaf() const { return leaves == 0 ? 0.0 : static_cast<double>(entries) / leaves; }
  // Share of the leaves' bodies in use, 0 to 1.
  double byte_fill() const;
};

struct TreeShape {
  std::map<std::string, LeafFill> leaves_by_family;
  LeafFill all_leaves;
  uint64_t internal_nodes = 0;
  uint64_t internal_keys = 0;
  uint32_t height = 0;
  double keys_per_internal_node() const {
    return internal_nodes == 0 ? 0.0 : static_cast<double>(internal_keys) / internal_nodes;
  }
};

// The family of a leaf, from its first stored key.
using KeyFamily = std::function<std::string(std::string_view first_key)>;

// Surveys the tree rooted at `root` (0: an empty tree). Damage is returned as the reads
// report it.
DbResult<TreeShape> survey_tree(const io::MmapFile& file, uint32_t root, const KeyFamily& family);

}  // namespace norvane::storage::btree
