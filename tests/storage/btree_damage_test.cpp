// Damaged page files: every reader reports Corrupted or a checksum mismatch instead of
// crashing, reading outside the file or looping; the structural check lists the damage;
// check-and-repair rebuilds lost internal levels from the leaf chain and refuses a chain
// that is itself broken.
#include <functional>

#include "btree_fixture.h"
#include "storage/btree/tree_pages.h"

namespace norvane::storage::btree::testing {
namespace {

class BTreeDamageTest : public BTreeFixture {
 public:
  // A tree of height 2 or more with an overflow value under "key000100x".
  void build() {
    for (int i = 0; i < 300; ++i) put(fmt_key(i), std::string(100, static_cast<char>('a' + i % 26)));
    put(big_key(), std::string(3 * kBodySize - 10, 'B'));
    ASSERT_GE(tree_.height(), 2u);
  }
  static std::string big_key() { return fmt_key(100) + "x"; }

  uint32_t leaf_of(std::string_view key) {
    auto leaf = descend_to_leaf(file(), tree_.root_page(), key);
    EXPECT_TRUE(leaf.has_value());
    return leaf->number();
  }
  OverflowRef overflow_of_big() {
    const uint32_t leaf = leaf_of(big_key());
    auto view = PageView::open(leaf, file().page(leaf));
    LeafReader reader(leaf, view->body());
    while (auto entry = reader.next()) {
      if (!*entry) break;
      if ((*entry)->key == big_key()) return *(*entry)->overflow;
    }
    ADD_FAILURE() << "no overflow entry";
    return {};
  }
  // Sets the child of the root's first record.
  void set_first_child(uint32_t child) {
    patch_page(tree_.root_page(), [&](BTreePage& page) { store_u32(page.data.data(), child); });
  }
  void set_next(uint32_t page, uint32_t next) {
    patch_page(page, [&](BTreePage& p) { p.next_leaf = next; });
  }
  // The leaf chain's last page.
  uint32_t last_leaf() {
    uint32_t page = 100;
    while (true) {
      auto view = PageView::open(page, file().page(page));
      if (view->next() == 0) return page;
      page = view->next();
    }
  }
};

TEST_F(BTreeDamageTest, ReadersReportDamageWithoutCrashingOrLooping) {
  struct Case {
    const char* name;
    std::function<void(BTreeDamageTest&)> damage;
    std::string key;  // looked up after the damage
    DbErrorKind kind;
  } cases[] = {
      {"child beyond the file", [](BTreeDamageTest& t) { t.set_first_child(999'999); }, fmt_key(0),
       DbErrorKind::Corrupted},
      {"child is the header page", [](BTreeDamageTest& t) { t.set_first_child(0); }, fmt_key(0), DbErrorKind::Corrupted},
      {"child is an overflow page", [](BTreeDamageTest& t) { t.set_first_child(t.overflow_of_big().first_page); },
       fmt_key(0), DbErrorKind::Corrupted},
      {"child is a zero page", [](BTreeDamageTest& t) { t.set_first_child(50); }, fmt_key(0), DbErrorKind::PageChecksum},
      {"internal cycle", [](BTreeDamageTest& t) { t.set_first_child(t.tree_.root_page()); }, fmt_key(0),
       DbErrorKind::Corrupted},
      {"leaf body changed on disk",
       [](BTreeDamageTest& t) {
         auto image = t.file().page(100);
         std::vector<uint8_t> copy(image.begin(), image.end());
         copy[200] ^= 0x40;
         ASSERT_TRUE(t.file().write_page(100, copy));
       },
       fmt_key(0), DbErrorKind::PageChecksum},
      {"leaf entry runs past the body",
       [](BTreeDamageTest& t) { t.patch_page(100, [](BTreePage& p) { p.data[0] = 0xff; p.data[1] = 0x0f; }); },
       fmt_key(0), DbErrorKind::Corrupted},
      {"overflow length above 16 MiB",
       [](BTreeDamageTest& t) {
         const uint32_t leaf = t.leaf_of(big_key());
         t.patch_page(leaf, [&](BTreePage& p) {
           // Find the reference bytes of the big entry and raise its length.
           LeafReader reader(leaf, p.data);
           while (auto e = reader.next()) {
             if (!*e) break;
             if ((*e)->key != big_key()) continue;
             const size_t at = static_cast<size_t>((*e)->value.data() - reinterpret_cast<const char*>(p.data.data()));
             const uint64_t huge = kMaxValueBytes + 1;
             std::memcpy(p.data.data() + at + 4, &huge, 8);
           }
         });
       },
       big_key(), DbErrorKind::Corrupted},
      {"overflow chain too short",
       [](BTreeDamageTest& t) { t.set_next(t.overflow_of_big().first_page, 0); }, big_key(), DbErrorKind::Corrupted},
      {"overflow chain loops",
       [](BTreeDamageTest& t) {
         const uint32_t first = t.overflow_of_big().first_page;
         t.set_next(first + 2, first);
       },
       big_key(), DbErrorKind::Corrupted},
      {"overflow chain reaches a leaf",
       [](BTreeDamageTest& t) { t.set_next(t.overflow_of_big().first_page, 100); }, big_key(), DbErrorKind::Corrupted},
      {"overflow chain leaves the file",
       [](BTreeDamageTest& t) { t.set_next(t.overflow_of_big().first_page + 1, 0x7fffffff); }, big_key(),
       DbErrorKind::Corrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_file();
    build();
    c.damage(*this);
    auto got = tree_.get(file(), c.key);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().to_string();
    auto scanned = tree_.scan_live_records(file(), "");
    EXPECT_FALSE(scanned.has_value());
    EXPECT_FALSE(tree_.check_structure(file()).ok());
  }
}

TEST_F(BTreeDamageTest, LeafChainCyclesAndBadLinksEndScans) {
  struct Case {
    const char* name;
    std::function<uint32_t(BTreeDamageTest&)> next_of_last;
  } cases[] = {
      {"cycle to the first leaf", [](BTreeDamageTest&) { return 100u; }},
      {"next beyond the file", [](BTreeDamageTest&) { return 0x7fff'ffffu; }},
      {"next is an internal node", [](BTreeDamageTest& t) { return t.tree_.root_page(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_file();
    build();
    set_next(last_leaf(), c.next_of_last(*this));
    auto scanned = tree_.scan_live_keys(file(), "");
    ASSERT_FALSE(scanned.has_value());
    EXPECT_EQ(scanned.error().kind(), DbErrorKind::Corrupted);
    EXPECT_TRUE(tree_.get(file(), fmt_key(299)).has_value()) << "a lookup reads one leaf, not the chain";
    EXPECT_FALSE(tree_.check_structure(file()).ok());
    const std::string before(reinterpret_cast<const char*>(file().bytes().data()), file().bytes().size());
    auto repaired = tree_.check_and_repair(file());
    ASSERT_FALSE(repaired.has_value());
    EXPECT_EQ(repaired.error().kind(), DbErrorKind::Corrupted);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file().bytes().data()), file().bytes().size()), before)
        << "a broken chain is reported, nothing written";
  }
}

TEST_F(BTreeDamageTest, RepairRebuildsInternalLevelsAfterAHalfDoneSplit) {
  build();
  // Keep the root as it was before a leaf split, as a crash between the split's writes does.
  const uint32_t root = tree_.root_page();
  const auto old_root = std::vector<uint8_t>(file().page(root).begin(), file().page(root).end());
  const uint32_t height = tree_.height();
  int n = 0;
  const uint32_t pages = tree_.page_count();
  while (tree_.page_count() == pages) put(fmt_key(1000 + n++), std::string(100, 'n'));
  ASSERT_EQ(tree_.root_page(), root);
  ASSERT_EQ(tree_.height(), height);
  ASSERT_TRUE(file().write_page(root, old_root));

  auto report = tree_.check_structure(file());
  ASSERT_FALSE(report.ok());
  EXPECT_NE(report.faults.front().find("internal levels do not match the leaf chain"), std::string::npos);
  auto repaired = tree_.check_and_repair(file());
  ASSERT_TRUE(repaired.has_value()) << repaired.error().to_string();
  EXPECT_TRUE(repaired->rebuilt);
  EXPECT_NE(tree_.root_page(), root);
  EXPECT_GT(repaired->pages_written, 0u);
  expect_matches_model(tree_);
  for (int i = 0; i < 500; ++i) put(fmt_key(2000 + i), "after");
  expect_matches_model(tree_);
  EXPECT_FALSE(tree_.check_and_repair(file()).value().rebuilt);
}

TEST_F(BTreeDamageTest, RepairOfASingleLeafChainMakesTheLeafTheRoot) {
  for (int i = 0; i < 51; ++i) put(fmt_key(i), "v");
  ASSERT_EQ(tree_.root_page(), 102u);
  // Undo the split's chain link and content, as if only the new root had been written.
  model_.clear();
  LeafBuilder lone;
  ASSERT_TRUE(lone.append_inline("only", "one"));
  ASSERT_TRUE(file().write_page(100, lone.page(0).encode()));
  model_["only"] = "one";
  auto repaired = tree_.check_and_repair(file());
  ASSERT_TRUE(repaired.has_value());
  EXPECT_TRUE(repaired->rebuilt);
  EXPECT_EQ(tree_.root_page(), 100u);
  EXPECT_EQ(repaired->pages_written, 0u);
  expect_matches_model(tree_);
}

TEST_F(BTreeDamageTest, RepairRefusesLeavesOutOfKeyOrder) {
  build();
  // A later leaf that holds a key smaller than the first leaf's keys.
  const uint32_t second = PageView::open(100, file().page(100))->next();
  LeafBuilder misplaced;
  ASSERT_TRUE(misplaced.append_inline("a", "early"));
  ASSERT_TRUE(file().write_page(second, misplaced.page(PageView::open(second, file().page(second))->next()).encode()));
  auto repaired = tree_.check_and_repair(file());
  ASSERT_FALSE(repaired.has_value());
  EXPECT_EQ(repaired.error().kind(), DbErrorKind::Corrupted);
  EXPECT_FALSE(tree_.check_structure(file()).ok());
}

TEST_F(BTreeDamageTest, FailedInsertMakesTheNextInsertRepairFirst) {
  build();
  // A disk that refuses the second page write of an insert: the split's new page is written,
  // the rewrite of the old leaf is not.
  struct RefuseSecondWrite : io::PageWriteObserver {
    int writes = 0;
    io::IoResult<void> before_write(uint32_t, std::span<const uint8_t>) override {
      if (++writes == 2) return std::unexpected(io::IoError::io("disk full"));
      return {};
    }
    void after_flush(uint32_t, uint32_t) override {}
  } refuse;
  file().set_observer(&refuse);
  // Keep inserting until an insert needs two writes (a split) and fails on the second.
  int n = 0;
  while (true) {
    refuse.writes = 0;
    const std::string key = fmt_key(5000 + n++);
    auto done = tree_.insert(file(), key, std::string(100, 's'));
    if (!done) {
      EXPECT_EQ(done.error(), DbError::io("disk full"));
      break;
    }
    model_[key] = std::string(100, 's');
  }
  file().set_observer(nullptr);
  EXPECT_TRUE(tree_.repair_pending());
  put("after", "failure");
  EXPECT_FALSE(tree_.repair_pending());
  expect_matches_model(tree_);
}

}  // namespace
}  // namespace norvane::storage::btree::testing

namespace norvane::storage::btree::testing {
namespace {

TEST_F(BTreeDamageTest, RootMovedByARepairInsideAFailedInsertIsReportedByTheNextInsert) {
  build();
  const uint32_t old_root = tree_.root_page();
  // First refuse the rewrite of the root (a split's last write), then every write to a page
  // that existed before that failure, so that the repair succeeds and its insert fails.
  struct Refuser : io::PageWriteObserver {
    uint32_t root = 0;
    uint32_t old_pages = 0;  // 0 until the first failure
    const io::MmapFile* file = nullptr;
    io::IoResult<void> before_write(uint32_t page, std::span<const uint8_t>) override {
      if (old_pages == 0 && page == root) {
        old_pages = file->page_count();
        return std::unexpected(io::IoError::io("refused"));
      }
      if (old_pages != 0 && page < old_pages) return std::unexpected(io::IoError::io("refused"));
      return {};
    }
    void after_flush(uint32_t, uint32_t) override {}
  } refuser;
  refuser.root = old_root;
  refuser.file = &file();
  file().set_observer(&refuser);
  int n = 0;
  while (!tree_.repair_pending()) {
    const std::string key = fmt_key(3000 + n++);
    // The refused root rewrite comes after the leaf writes: that insert landed in the chain.
    (void)tree_.insert(file(), key, std::string(100, 'r'));
    model_[key] = std::string(100, 'r');
  }
  auto failed = tree_.insert(file(), fmt_key(1), "refused after the repair");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(tree_.root_page(), old_root) << "the repair inside the failed insert moved the root";
  file().set_observer(nullptr);
  auto effect = tree_.insert(file(), fmt_key(2), "accepted");
  ASSERT_TRUE(effect.has_value());
  EXPECT_TRUE(effect->root_changed) << "the database must learn of the moved root";
  model_[fmt_key(2)] = "accepted";
  expect_matches_model(tree_);
}

// A root that cannot be the tree's root, or a root whose child is not a tree node, is
// Corrupted for the open-time root check and listed by the structural check, instead of
// reading as an empty or partial tree.
TEST_F(BTreeDamageTest, RootsThatCannotBeTheTreesRootAreCorrupted) {
  build();
  const uint32_t pages = tree_.page_count();
  const uint32_t overflow_page = overflow_of_big().first_page;
  const struct {
    const char* name;
    uint32_t root;
    uint32_t tree_pages;
    bool valid;
  } cases[] = {
      {"the root as built", tree_.root_page(), pages, true},
      {"an empty tree", 0, 1, true},
      {"root 0 in a tree with pages", 0, pages, false},
      {"root outside the tree", pages, pages, false},
      {"root beyond the file", file().page_count() + 5, file().page_count() + 10, false},
      {"root on an overflow page", overflow_page, pages, false},
  };
  for (const auto& c : cases) {
    const PagedBTree tree(c.root, c.tree_pages);
    auto checked = tree.check_root(file());
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().kind(), DbErrorKind::Corrupted) << c.name;
    }
    EXPECT_EQ(tree.check_structure(file()).faults.empty(), c.valid) << c.name;
  }

  set_first_child(overflow_page);
  auto checked = tree_.check_root(file());
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().kind(), DbErrorKind::Corrupted);
  EXPECT_FALSE(tree_.check_structure(file()).faults.empty());
}

}  // namespace
}  // namespace norvane::storage::btree::testing
