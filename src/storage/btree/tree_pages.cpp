/*
 * Reads tree pages from the mapped file and walks the three kinds of path through them: the leaf
 * chain one step at a time, the descent from a root to a key's leaf through find_child, and
 * overflow chains. read_page is the gate every walk passes through. It refuses page 0 and pages
 * past the file, and it checks a page's CRC unless the image is this process's dirty copy or,
 * under PageCheck::Once, the page is already marked verified. Each walk has a bound against cycles
 * in damaged pages: the leaf chain is bounded by the file's page count, the descent by
 * kMaxTreeDepth, and an overflow chain by the page count its length implies.
 */
#include "storage/btree/tree_pages.h"

#include <algorithm>

namespace norvane::storage::btree {

DbError page_fault(uint32_t page, std::string_view what) {
  return DbError::corrupted("page " + std::to_string(page) + ": " + std::string(what));
}

DbResult<PageView> read_page(const io::MmapFile& file, uint32_t page, PageCheck check) {
  if (page == 0) return std::unexpected(DbError::corrupted("reference to page 0 (the header) inside the tree"));
  auto image = file.page(page);
  if (image.empty()) {
    return std::unexpected(DbError::corrupted("page " + std::to_string(page) + " lies beyond the end of the file (" +
                                              std::to_string(file.page_count()) + " pages)"));
  }
  // A dirty image is this process's own and is sealed only when a flush writes it.
  const bool dirty = image.data() != file.stored_page(page).data();
  // Under PageCheck::Always a clean page is checked again even when it is marked trusted. Dirty
  // pages skip the check in both modes, because their checksum is only written at flush.
  if (dirty || (check == PageCheck::Once && file.trusted(page))) return PageView::trusted(page, image);
  auto view = PageView::open(page, image);
  // Only a page that passes the check is marked, so a page that failed is checked again on its
  // next read.
  if (view) file.mark_verified(page);
  return view;
}

DbResult<void> expect_chain_leaf(const PageView& view) {
  if (view.type() == kLeafPage) return {};
  return std::unexpected(page_fault(view.number(), "page of type " + std::to_string(view.type()) + " in the leaf chain"));
}

DbResult<std::optional<PageView>> next_leaf(const io::MmapFile& file, const PageView& leaf, uint64_t& steps,
                                            PageCheck check) {
  const uint32_t next = leaf.next();
  if (next == 0) return std::nullopt;
  // Steps are counted before the read. In a 10-page file the 10th step fails, because a chain with
  // that many links must revisit a page.
  if (++steps >= file.page_count()) return std::unexpected(DbError::corrupted("leaf chain is longer than the file (a cycle)"));
  auto view = read_page(file, next, check);
  if (!view) return std::unexpected(view.error());
  if (auto leaf_page = expect_chain_leaf(*view); !leaf_page) return std::unexpected(leaf_page.error());
  return *view;
}

namespace {

template <class OnInternal>
DbResult<PageView> walk_down(const io::MmapFile& file, uint32_t root, std::string_view key, OnInternal&& on_internal) {
  uint32_t page = root;
  for (uint32_t depth = 0; depth < kMaxTreeDepth; ++depth) {
    auto view = read_page(file, page);
    if (!view) return std::unexpected(view.error());
    // The body is prefetched before find_child reads it, so its cache misses overlap instead of
    // arriving one after another.
    prefetch_lines(view->body());
    if (view->type() == kLeafPage) return *view;
    if (view->type() != kInternalPage) {
      return std::unexpected(page_fault(page, "page of type " + std::to_string(view->type()) + " on a descent"));
    }
    // The callback runs before routing and only for internal pages, so descend's path is root
    // first and leaves out the leaf.
    on_internal(page);
    auto child = find_child(page, view->body(), key);
    if (!child) return std::unexpected(child.error());
    page = *child;
  }
  // Reached only after kMaxTreeDepth internal pages in a row without a leaf.
  return std::unexpected(DbError::corrupted("descent deeper than " + std::to_string(kMaxTreeDepth) + " levels (a cycle)"));
}

// Walks an overflow chain, handing each page's number and share of the value to `take`.
template <class Take>
DbResult<uint64_t> walk_overflow(const io::MmapFile& file, const OverflowRef& ref, PageCheck check, Take&& take) {
  // A length of 0 or above kMaxValueBytes is rejected before the page count is derived from it.
  if (ref.length == 0 || ref.length > kMaxValueBytes) {
    return std::unexpected(DbError::corrupted("overflow value of " + std::to_string(ref.length) + " bytes"));
  }
  const uint64_t pages = overflow_pages_for(ref.length);
  // This bounds the loop: a damaged length cannot drive a walk longer than the file could hold.
  if (pages > file.page_count()) {
    return std::unexpected(DbError::corrupted("overflow value of " + std::to_string(ref.length) +
                                              " bytes is larger than the file"));
  }
  uint32_t page = ref.first_page;
  uint64_t left = ref.length;
  for (uint64_t i = 0; i < pages; ++i) {
    auto view = read_page(file, page, check);
    if (!view) return std::unexpected(view.error());
    if (view->type() != kOverflowPage) {
      return std::unexpected(page_fault(page, "page of type " + std::to_string(view->type()) + " in an overflow chain"));
    }
    // Every page carries a full body except the last, which carries the remainder. For a length of
    // 2*kBodySize+10 there are 3 pages, with shares kBodySize, kBodySize and 10.
    const uint64_t share = std::min<uint64_t>(left, kBodySize);
    take(page, view->body().first(static_cast<size_t>(share)));
    left -= share;
    const uint32_t next = view->next();
    // The chain must end exactly at the page its length implies: a zero link earlier, or a nonzero
    // link on the last page, is damage.
    if (i + 1 < pages && next == 0) return std::unexpected(page_fault(page, "overflow chain ends too early"));
    if (i + 1 == pages && next != 0) return std::unexpected(page_fault(page, "overflow chain is too long"));
    page = next;
  }
  return pages;
}

}  // namespace

DbResult<Descent> descend(const io::MmapFile& file, uint32_t root, std::string_view key) {
  std::vector<uint32_t> path;
  auto leaf = walk_down(file, root, key, [&](uint32_t page) { path.push_back(page); });
  if (!leaf) return std::unexpected(leaf.error());
  return Descent{std::move(path), *leaf};
}

DbResult<PageView> descend_to_leaf(const io::MmapFile& file, uint32_t root, std::string_view key) {
  return walk_down(file, root, key, [](uint32_t) {});
}

DbResult<std::string> read_overflow(const io::MmapFile& file, const OverflowRef& ref) {
  std::string value;
  auto walked = walk_overflow(file, ref, PageCheck::Once, [&](uint32_t, std::span<const uint8_t> part) {
    // The reserve happens once, on the first part. ref.length has already been checked against
    // kMaxValueBytes at this point.
    if (value.empty()) value.reserve(static_cast<size_t>(ref.length));
    value.append(reinterpret_cast<const char*>(part.data()), part.size());
  });
  if (!walked) return std::unexpected(walked.error());
  return value;
}

DbResult<uint64_t> check_overflow(const io::MmapFile& file, const OverflowRef& ref, PageCheck check) {
  return walk_overflow(file, ref, check, [](uint32_t, std::span<const uint8_t>) {});
}

DbResult<void> overflow_chain_pages(const io::MmapFile& file, const OverflowRef& ref, std::vector<uint32_t>& pages,
                                    PageCheck check) {
  const size_t first = pages.size();
  auto walked = walk_overflow(file, ref, check, [&](uint32_t page, std::span<const uint8_t>) { pages.push_back(page); });
  if (walked) return {};
  // The pages of a failed walk are truncated away, so the caller's list holds only whole chains.
  pages.resize(first);
  return std::unexpected(walked.error());
}

DbResult<std::string> entry_value(const io::MmapFile& file, const LeafEntryView& entry) {
  if (entry.overflow) return read_overflow(file, *entry.overflow);
  return std::string(entry.value);
}

void keep_newest_per_key(std::vector<LeafEntryView>& entries) {
  std::sort(entries.begin(), entries.end(), [](const LeafEntryView& a, const LeafEntryView& b) {
    if (a.key != b.key) return key_less(a.key, b.key);
    // Equal keys are ordered by their position in the leaf body. Since a later append lies further
    // in, the last entry of each run of one key is the newest.
    return a.key.data() < b.key.data();
  });
  size_t out = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    // This skips every entry followed by one with the same key, which keeps only the last of each
    // run.
    if (i + 1 < entries.size() && entries[i + 1].key == entries[i].key) continue;
    entries[out++] = entries[i];
  }
  entries.resize(out);
}

}  // namespace norvane::storage::btree
