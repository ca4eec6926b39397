// The page-fill survey: a walk of the internal levels, level by level from the root, that
// counts their keys and then reads every leaf they route to.
#include "tools/tree_shape.h"

#include <vector>

#include "storage/btree/tree_pages.h"

namespace norvane::storage::btree {

double LeafFill::byte_fill() const {
  return leaves == 0 ? 0.0 : static_cast<double>(bytes_used) / (static_cast<double>(leaves) * kBodySize);
}

DbResult<TreeShape> survey_tree(const io::MmapFile& file, uint32_t root, const KeyFamily& family) {
  TreeShape shape;
  if (root == 0) return shape;
  std::vector<uint32_t> level{root};
  std::vector<LeafEntryView> entries;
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
      entries.clear();
      if (auto read = leaf_entries(page, view->body(), entries); !read) return std::unexpected(read.error());
      uint64_t used = 0;
      for (const auto& entry : entries) used += entry.stored_size;
      for (LeafFill* fill : {&shape.all_leaves, &shape.leaves_by_family[entries.empty() ? std::string() : family(entries.front().key)]}) {
        ++fill->leaves;
        fill->entries += entries.size();
        fill->bytes_used += used;
      }
    }
    level = std::move(below);
  }
  return shape;
}

}  // namespace norvane::storage::btree
