// The structural check and the check-and-repair of PagedBTree. The leaf chain, walked from
// the leftmost leaf, is the truth: its leaves must follow one another in key order. The
// internal levels are a routing index over it; when they do not lead exactly to the
// chain's leaves, in order and within their separator bounds, new levels are built from
// the chain at the end of the file and the root moves to them.
//
// A flush is all or nothing (the open writes the double-write copy back), so after a crash
// the internal levels route exactly to the chain and nothing is rebuilt: a rebuild means
// damage, or a page file from before that, whose flushes wrote leaves before the internal
// nodes and could leave internal levels that miss some of the chain's leaves. Internal
// levels that reach a leaf the chain does not mean a damaged next pointer: rebuilding from
// the shortened chain would drop every record behind it, so the repair refuses instead.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "storage/btree/paged_btree.h"
#include "storage/btree/tree_pages.h"
#include "util/assert.h"

namespace norvane::storage::btree {
namespace {

struct ChainLeaf {
  uint32_t page = 0;
  bool empty = true;
  std::string min_key;
  std::string max_key;
};

// The pages a walk of the tree reached, and those it reached twice (two owners of one page).
class PageMarks {
 public:
  explicit PageMarks(uint32_t pages) : reached_(pages, false) {}
  void mark(uint32_t page) {
    if (page >= reached_.size()) return;  // beyond the file: its read failed and said so
    if (reached_[page]) {
      twice_.push_back(page);
    } else {
      reached_[page] = true;
    }
  }
  bool reached(uint32_t page) const { return page < reached_.size() && reached_[page]; }
  const std::vector<uint32_t>& twice() const { return twice_; }

 private:
  std::vector<bool> reached_;
  std::vector<uint32_t> twice_;
};

// Leaves that routing must reach: the leftmost one and every leaf that holds entries.
bool routable(const ChainLeaf& leaf, size_t index) { return index == 0 || !leaf.empty; }

DbResult<uint32_t> leftmost_leaf(const io::MmapFile& file, uint32_t root, PageCheck check) {
  uint32_t page = root;
  for (uint32_t depth = 0; depth < kMaxTreeDepth; ++depth) {
    auto view = read_page(file, page, check);
    if (!view) return std::unexpected(view.error());
    if (view->type() == kLeafPage) return page;
    if (view->type() != kInternalPage) {
      return std::unexpected(page_fault(page, "page of type " + std::to_string(view->type()) + " on the leftmost path"));
    }
    auto records = read_branch_records(page, view->body());
    if (!records) return std::unexpected(records.error());
    page = records->front().child;
  }
  return std::unexpected(DbError::corrupted("leftmost path deeper than " + std::to_string(kMaxTreeDepth) + " levels"));
}

// Walks the chain from `first`: bounded by the file's pages, cycle-checked, each leaf's keys
// below the next leaf's. With `faults`, the overflow chains in use (the newest entry of each
// key in a leaf holds one; a replaced entry's chain is free) are checked too, their damage
// listed and their pages marked with the leaves.
DbResult<std::vector<ChainLeaf>> walk_chain(const io::MmapFile& file, uint32_t first, uint64_t& pages_checked,
                                            std::vector<std::string>* faults, PageCheck check,
                                            PageMarks* marks = nullptr) {
  std::vector<ChainLeaf> chain;
  std::vector<LeafEntryView> chained;
  std::vector<uint32_t> chain_pages;
  std::vector<bool> seen(file.page_count(), false);
  std::optional<size_t> last_filled;
  for (uint32_t page = first; page != 0;) {
    if (page < seen.size() && seen[page]) return std::unexpected(page_fault(page, "the leaf chain loops back here"));
    auto view = read_page(file, page, check);
    if (!view) return std::unexpected(view.error());
    seen[page] = true;
    ++pages_checked;
    if (marks != nullptr) marks->mark(page);
    if (auto leaf_page = expect_chain_leaf(*view); !leaf_page) return std::unexpected(leaf_page.error());
    ChainLeaf leaf{page, true, {}, {}};
    std::string_view min_key, max_key;
    LeafReader reader(page, view->body());
    chained.clear();
    while (true) {
      auto entry = reader.next();
      if (!entry) return std::unexpected(entry.error());
      if (!*entry) break;
      const auto& e = **entry;
      if (leaf.empty || key_less(e.key, min_key)) min_key = e.key;
      if (leaf.empty || key_less(max_key, e.key)) max_key = e.key;
      leaf.empty = false;
      if (faults != nullptr) chained.push_back(e);
    }
    keep_newest_per_key(chained);
    for (const auto& e : chained) {
      if (!e.overflow) continue;
      chain_pages.clear();
      if (auto walked = overflow_chain_pages(file, *e.overflow, chain_pages, check); !walked) {
        faults->push_back(walked.error().to_string());
        continue;
      }
      pages_checked += chain_pages.size();
      if (marks != nullptr) {
        for (const uint32_t chain_page : chain_pages) marks->mark(chain_page);
      }
    }
    leaf.min_key = min_key;
    leaf.max_key = max_key;
    if (!leaf.empty) {
      if (last_filled && !key_less(chain[*last_filled].max_key, leaf.min_key)) {
        return std::unexpected(
            page_fault(page, "leaf keys are not above those of leaf " + std::to_string(chain[*last_filled].page)));
      }
    }
    chain.push_back(std::move(leaf));
    if (!chain.back().empty) last_filled = chain.size() - 1;
    page = view->next();
  }
  return chain;
}

struct RoutingFault {
  std::string why;
  bool leaf_outside_chain = false;  // the internal levels reach a leaf the chain does not
};

// Walks the internal levels from the root; returns why they do not route exactly to the
// chain's routable leaves, or nullopt when they do. `height` gets the levels seen.
std::optional<RoutingFault> check_routing(const io::MmapFile& file, uint32_t root, const std::vector<ChainLeaf>& chain,
                                         uint64_t& pages_checked, uint32_t& height, PageCheck check,
                                         PageMarks* marks = nullptr) {
  std::unordered_map<uint32_t, size_t> chain_index;
  std::vector<size_t> expected;
  for (size_t i = 0; i < chain.size(); ++i) {
    chain_index.emplace(chain[i].page, i);
    if (routable(chain[i], i)) expected.push_back(i);
  }
  struct Frame {
    uint32_t page;
    std::optional<std::string> lower, upper;
    uint32_t depth;
  };
  std::vector<Frame> stack{{root, std::nullopt, std::nullopt, 1}};
  std::unordered_set<uint32_t> visited;
  size_t reached = 0;
  height = 0;
  // A leaf out of place is noted and the walk goes on: a leaf outside the chain further on
  // decides between a rebuild and a refusal.
  std::optional<RoutingFault> misplaced;
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    const std::string where = "page " + std::to_string(frame.page) + ": ";
    if (frame.depth > kMaxTreeDepth) return RoutingFault{where + "deeper than " + std::to_string(kMaxTreeDepth) + " levels"};
    if (!visited.insert(frame.page).second) return RoutingFault{where + "reached twice"};
    auto it = chain_index.find(frame.page);
    if (it != chain_index.end()) {
      const ChainLeaf& leaf = chain[it->second];
      if (!routable(leaf, it->second)) continue;  // an empty leaf routes nothing
      if (reached >= expected.size() || expected[reached] != it->second) {
        if (!misplaced) misplaced = RoutingFault{where + "leaf out of chain order"};
      } else if ((frame.lower && key_less(leaf.min_key, *frame.lower)) ||
                 (frame.upper && !key_less(leaf.max_key, *frame.upper))) {
        if (!misplaced) misplaced = RoutingFault{where + "leaf keys outside the separators that route to it"};
      }
      ++reached;
      height = std::max(height, frame.depth);
      continue;
    }
    auto view = read_page(file, frame.page, check);
    if (!view) return RoutingFault{view.error().to_string()};
    ++pages_checked;
    if (marks != nullptr) marks->mark(frame.page);
    if (view->type() == kLeafPage) {
      return RoutingFault{where + "a leaf that the leaf chain does not reach (a next pointer is damaged)", true};
    }
    if (view->type() != kInternalPage) return RoutingFault{where + "not an internal node nor a chain leaf"};
    auto records = read_branch_records(frame.page, view->body());
    if (!records) return RoutingFault{records.error().to_string()};
    for (size_t i = 1; i + 1 < records->size(); ++i) {
      if (!key_less((*records)[i - 1].key, (*records)[i].key)) return RoutingFault{where + "separators out of order"};
    }
    // Children are pushed right to left so they are visited in key order.
    for (size_t i = records->size(); i-- > 0;) {
      const auto& record = (*records)[i];
      Frame child{record.child, frame.lower, frame.upper, frame.depth + 1};
      if (i > 0) child.lower = std::string((*records)[i - 1].key);
      if (i + 1 < records->size()) child.upper = std::string(record.key);
      stack.push_back(std::move(child));
    }
  }
  if (misplaced) return misplaced;
  if (reached != expected.size()) {
    return RoutingFault{"internal levels reach " + std::to_string(reached) + " of " + std::to_string(expected.size()) +
                        " leaves"};
  }
  return std::nullopt;
}

struct LevelNode {
  uint32_t page;
  std::string min_key;
};

struct NewLevels {
  std::vector<std::pair<uint32_t, BTreePage>> pages;  // numbered from the first new page on
  uint32_t root = 0;
  uint32_t height = 1;
};

// Internal levels over `level` (the routable leaves, in chain order), bottom-up, their pages
// numbered from `first_new` on. Each node takes as many of the next children as fit; a
// separator key too long to share a node with another (no write makes one, a damaged leaf
// may hold one) is refused, since levels that cannot take two children never shrink.
DbResult<NewLevels> build_levels(std::vector<LevelNode> level, uint32_t first_new) {
  NewLevels out;
  uint32_t next_new = first_new;
  while (level.size() > 1) {
    std::vector<LevelNode> upper;
    for (size_t i = 0; i < level.size();) {
      size_t j = i + 1;
      uint64_t bytes = kInternalRecordHeader;
      while (j < level.size() && j - i - 1 < kMaxInternalKeys &&
             bytes + kInternalRecordHeader + level[j].min_key.size() <= kBodySize) {
        bytes += kInternalRecordHeader + level[j].min_key.size();
        ++j;
      }
      if (j == i + 1 && j < level.size()) {
        // Only a leaf's smallest key is ever a separator, and each is tried at the lowest level.
        return std::unexpected(DbError::corrupted("leaf " + std::to_string(level[j].page) + " holds a key of " +
                                                  std::to_string(level[j].min_key.size()) +
                                                  " bytes, too long to route to"));
      }
      std::vector<BranchRecord> keyed;
      keyed.reserve(j - i - 1);
      for (size_t t = i; t + 1 < j; ++t) keyed.push_back({level[t].page, level[t + 1].min_key});
      // The chain walk refused leaves whose keys do not rise, so the separators do.
      NORVANE_ASSERT(keyed.size() <= kMaxInternalKeys &&
                     std::adjacent_find(keyed.begin(), keyed.end(), [](const BranchRecord& a, const BranchRecord& b) {
                       return !key_less(a.key, b.key);
                     }) == keyed.end());
      auto node = build_internal(keyed, level[j - 1].page);
      if (!node) return std::unexpected(node.error());
      const uint32_t page = next_new++;
      out.pages.emplace_back(page, std::move(*node));
      upper.push_back({page, std::move(level[i].min_key)});
      i = j;
    }
    // Every node but the last took two children or more.
    NORVANE_ASSERT(upper.size() < level.size());
    level = std::move(upper);
    ++out.height;
  }
  out.root = level.front().page;
  return out;
}

}  // namespace

DbResult<RepairOutcome> PagedBTree::check_and_repair(io::MmapFile& file) {
  auto outcome = repair(file);
  if (!outcome) return outcome;
  reported_root_ = root_page_;
  reported_count_ = page_count_;
  return outcome;
}

DbResult<RepairOutcome> PagedBTree::repair(io::MmapFile& file) {
  RepairOutcome outcome;
  if (root_page_ == 0) return outcome;
  uint64_t pages_checked = 0;
  auto first = leftmost_leaf(file, root_page_, PageCheck::Once);
  if (!first) return std::unexpected(first.error());
  auto chain = walk_chain(file, *first, pages_checked, nullptr, PageCheck::Once);
  if (!chain) return std::unexpected(chain.error());
  outcome.leaves = chain->size();
  uint32_t height = 0;
  auto fault = check_routing(file, root_page_, *chain, pages_checked, height, PageCheck::Once);
  if (!fault) {
    height_ = height;
    return outcome;
  }
  if (fault->leaf_outside_chain) return std::unexpected(DbError::corrupted("leaf chain is cut: " + fault->why));

  // Build new internal levels bottom-up; separators are each child's smallest key.
  std::vector<LevelNode> level;
  for (size_t i = 0; i < chain->size(); ++i) {
    if (routable((*chain)[i], i)) level.push_back({(*chain)[i].page, std::move((*chain)[i].min_key)});
  }
  const uint32_t first_new = file.page_count();
  auto levels = build_levels(std::move(level), first_new);
  if (!levels) return std::unexpected(levels.error());
  std::vector<std::pair<uint32_t, BTreePage>>& pages = levels->pages;
  const uint32_t next_new = first_new + static_cast<uint32_t>(pages.size());

  if (auto ok = notice_first_write(); !ok) return std::unexpected(ok.error());
  file.set_page_sealer(seal_page);
  if (next_new > first_new) {
    if (auto grown = file.grow(static_cast<uint64_t>(next_new) * io::kPageSize); !grown) {
      return std::unexpected(to_db_error(grown.error()));
    }
    // New pages only: the flush writes them before the page 0 that names the new root.
    for (const auto& [page, node] : pages) {
      if (auto written = file.write_page(page, node.encode(), io::PageRank::Inner); !written) {
        return std::unexpected(to_db_error(written.error()));
      }
    }
    page_count_ = next_new;
  }
  root_page_ = levels->root;
  height_ = levels->height;
  ++routing_;
  for (const auto& [page, node] : pages) forget_page_layout(page);
  outcome.rebuilt = true;
  outcome.pages_written = pages.size();
  outcome.why = std::move(fault->why);
  return outcome;
}

namespace {

// A tree page reference that must lie inside the tree (below the header's page count) and
// the file, on a page of one of the node types.
DbResult<PageView> read_node(const io::MmapFile& file, uint32_t page, uint32_t tree_pages, std::string_view role) {
  const std::string where = std::string(role) + " page " + std::to_string(page);
  if (page >= tree_pages) {
    return std::unexpected(DbError::corrupted(where + " lies outside the tree (" + std::to_string(tree_pages) + " pages)"));
  }
  auto view = read_page(file, page);
  if (!view) return std::unexpected(view.error());
  if (view->type() != kLeafPage && view->type() != kInternalPage) {
    return std::unexpected(DbError::corrupted(where + " is of type " + std::to_string(view->type()) +
                                              ", not a tree node"));
  }
  return view;
}

}  // namespace

DbResult<void> PagedBTree::check_root(const io::MmapFile& file) const {
  if (root_page_ == 0) {
    // Page 0 is the header; a tree that has pages of its own must have a root among them.
    if (page_count_ > 1) {
      return std::unexpected(DbError::corrupted("root page 0 in a tree of " + std::to_string(page_count_) + " pages"));
    }
    return {};
  }
  auto root = read_node(file, root_page_, page_count_, "root");
  if (!root) return std::unexpected(root.error());
  if (root->type() != kInternalPage) return {};
  auto records = read_branch_records(root_page_, root->body());
  if (!records) return std::unexpected(records.error());
  // Children are held only to the file: a split cut off by a crash can leave the root
  // pointing at pages the header does not count yet, which the tree still uses.
  for (const auto& record : *records) {
    auto child = read_node(file, record.child, file.page_count(), "child");
    if (!child) return std::unexpected(child.error());
  }
  return {};
}

namespace {

// Walks every page the tree reaches (see check_structure), marking each.
StructureReport walk_tree(const PagedBTree& tree, const io::MmapFile& file, PageCheck check, PageMarks& marks) {
  StructureReport report;
  if (auto root = tree.check_root(file); !root) {
    report.faults.push_back(root.error().to_string());
    return report;
  }
  if (tree.root_page() == 0) return report;
  auto first = leftmost_leaf(file, tree.root_page(), check);
  if (!first) {
    report.faults.push_back(first.error().to_string());
    return report;
  }
  auto chain = walk_chain(file, *first, report.pages_checked, &report.faults, check, &marks);
  if (!chain) {
    report.faults.push_back(chain.error().to_string());
    return report;
  }
  uint32_t height = 0;
  if (auto routing = check_routing(file, tree.root_page(), *chain, report.pages_checked, height, check, &marks)) {
    report.faults.push_back("internal levels do not match the leaf chain: " + routing->why);
  }
  for (const uint32_t page : marks.twice()) {
    report.faults.push_back("page " + std::to_string(page) + " is reached twice: two owners of one page");
  }
  return report;
}

}  // namespace

StructureReport PagedBTree::check_structure(const io::MmapFile& file) const {
  PageMarks marks(file.page_count());
  StructureReport report = walk_tree(*this, file, PageCheck::Always, marks);
  if (free_.listed_count() == 0) return report;
  for (uint32_t page = kFirstTreePage; page < file.page_count(); ++page) {
    if (marks.reached(page) && free_.is_listed(page)) {
      report.faults.push_back("page " + std::to_string(page) + " is listed free but in use");
    }
  }
  return report;
}

DbResult<std::vector<uint32_t>> PagedBTree::unreachable_pages(const io::MmapFile& file) const {
  PageMarks marks(file.page_count());
  const StructureReport walked = walk_tree(*this, file, PageCheck::Once, marks);
  if (!walked.ok()) return std::unexpected(DbError::corrupted("cannot tell the free pages: " + walked.faults.front()));
  std::vector<uint32_t> free;
  const uint32_t end = std::min(page_count_, file.page_count());
  for (uint32_t page = kFirstTreePage; page < end; ++page) {
    if (!marks.reached(page)) free.push_back(page);
  }
  return free;
}

}  // namespace norvane::storage::btree
