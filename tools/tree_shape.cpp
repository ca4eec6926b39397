// The page-fill survey: a walk of the internal levels, level by level from the root, that
// counts their keys, then a walk along the leaf chain from the leftmost leaf.
#include "tools/tree_shape.h"

#include <optional>
#include <string>
#include <vector>

#include "storage/btree/tree_pages.h"

namespace norvane::storage::btree {

double LeafFill::byte_fill() const {
  return leaves == 0 ? 0.0 : static_cast<double>(bytes_used) / (static_cast<double>(leaves) * kBodySize);
}

namespace {

// Counts every leaf of the chain from `first` into `shape`.
DbResult<void> survey_leaves(const io::MmapFile& file, PageView first, const KeyFamily& family, TreeShape& shape) {
  std::vector<LeafEntryView> entries;
  uint64_t steps = 0;
  for (std::optional<PageView> leaf = first; leaf;) {
    entries.clear();
    if (auto read = leaf_entries(leaf->number(), leaf->body(), entries); !read) return read;
    uint64_t used = 0;
    for (const auto& entry : entries) used += entry.stored_size;
    const std::string leaf_family = entries.empty() ? std::string() : family(entries.front().key);
    for (LeafFill* fill : {&shape.all_leaves, &shape.leaves_by_family[leaf_family]}) {
      ++fill->leaves;
      fill->entries += entries.size();
      fill->bytes_used += used;
    }
    auto next = next_leaf(file, *leaf, steps);
    if (!next) return std::unexpected(next.error());
    leaf = *next;
  }
  return {};
}

}  // namespace

DbResult<TreeShape> survey_tree(const io::MmapFile& file, uint32_t root, const KeyFamily& family) {
  TreeShape shape;
  if (root == 0) return shape;
  std::vector<uint32_t> level{root};
  while (!level.empty()) {
    if (++shape.height > kMaxTreeDepth) return std::unexpected(DbError::corrupted("tree deeper than the readers follow"));
    std::vector<uint32_t> below;
    for (const uint32_t page : level) {
      auto view = read_page(file, page);
      if (!view) return std::unexpected(view.error());
      if (view->type() == kInternalPage) {
        auto records = read_branch_records(page, view->body());
        if (!records) return std::unexpected(records.error());
        ++shape.internal_nodes;
        shape.internal_keys += records->size() - 1;
        for (const auto& record : *records) below.push_back(record.child);
        continue;
      }
      if (view->type() != kLeafPage) return std::unexpected(page_fault(page, "neither a leaf nor an internal node"));
      // The leaf level, read along its chain.
      if (auto counted = survey_leaves(file, *view, family, shape); !counted) return std::unexpected(counted.error());
      return shape;
    }
    level = std::move(below);
  }
  return shape;
}

}  // namespace norvane::storage::btree
