// Damaged page files: every reader reports Corrupted or a checksum mismatch instead of
// crashing, reading outside the file or looping; the structural check lists the damage;
// check-and-repair rebuilds lost internal levels from the leaf chain and refuses a chain
// that is itself broken.
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "btree_fixture.h"
#include "storage/btree/btree_cursor.h"
#include "storage/btree/tree_pages.h"
#include "util/unique_fd.h"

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
    auto view = read_page(file(), leaf);
    LeafReader reader(leaf, view->body());
    while (auto entry = reader.next()) {
      if (!*entry) break;
      if ((*entry)->key == big_key()) return *(*entry)->overflow;
    }
    ADD_FAILURE() << "no overflow entry";
    return {};
  }
  // Splits a leaf, then puts the root back as it was before the split, as a crash between
  // the split's writes in an older file could leave it.
  void leave_a_half_done_split() {
    const uint32_t root = tree_.root_page();
    const auto old_root = std::vector<uint8_t>(file().page(root).begin(), file().page(root).end());
    const uint32_t height = tree_.height();
    const uint32_t pages = tree_.page_count();
    int n = 0;
    while (tree_.page_count() == pages) put(fmt_key(1000 + n++), std::string(100, 'n'));
    ASSERT_EQ(tree_.root_page(), root);
    ASSERT_EQ(tree_.height(), height);
    ASSERT_TRUE(file().write_page(root, old_root));
  }
  // Sets the child of the root's first record.
  void set_first_child(uint32_t child) {
    patch_page(tree_.root_page(), [&](BTreePage& page) { store_u32(page.data.data(), child); });
  }
  void set_next(uint32_t page, uint32_t next) {
    patch_page(page, [&](BTreePage& p) { p.next_leaf = next; });
  }
  DbResult<void> stream_all() {
    return for_each_live_entry(tree_, file(), "", [](std::string_view, std::string_view) { return true; });
  }
  // The leaf chain's last page.
  uint32_t last_leaf() {
    uint32_t page = 100;
    while (true) {
      auto view = read_page(file(), page);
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
      {"leaf body changed on disk", [](BTreeDamageTest& t) { t.damage_on_disk(100, 200, 0x40); }, fmt_key(0),
       DbErrorKind::PageChecksum},
      {"leaf entry runs past the body",
       [](BTreeDamageTest& t) { t.patch_page(100, [](BTreePage& p) { p.data[0] = 0xff; p.data[1] = 0x0f; }); },
       fmt_key(0), DbErrorKind::Corrupted},
      // The looked-up key's entry is whole; an entry stored after it is not. A lookup
      // that stopped at its key would answer from a leaf it never read to the end.
      {"later leaf entry with a bad value length field",
       [](BTreeDamageTest& t) {
         t.patch_page(t.leaf_of(fmt_key(0)), [](BTreePage& p) {
           LeafReader reader(0, p.data);
           uint32_t last = 0;
           for (uint32_t at = 0;; at = reader.offset()) {
             auto e = reader.next();
             if (!e || !*e) break;
             last = at;
           }
           p.data[last + 2] = 0x01;
           p.data[last + 3] = 0x80;
         });
       },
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
    EXPECT_FALSE(stream_all().has_value()) << "the streaming walk every table read uses";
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
    auto streamed = stream_all();
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().kind(), DbErrorKind::Corrupted);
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
  const uint32_t root = tree_.root_page();
  ASSERT_NO_FATAL_FAILURE(leave_a_half_done_split());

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

TEST_F(BTreeDamageTest, RepairRefusesInternalLevelsThatReachLeavesTheChainDoesNot) {
  // The flush writes leaves before the nodes that route to them, so internal levels that
  // reach a leaf outside the chain mean a damaged next pointer: rebuilding from the
  // shortened chain would drop every record behind the cut.
  struct Case {
    const char* name;
    std::function<void(BTreeDamageTest&)> cut;
  } cases[] = {
      {"first leaf of the chain ends early",
       [](BTreeDamageTest& t) { t.set_next(100, 0); }},
      {"a leaf in the middle skips the next one",
       [](BTreeDamageTest& t) {
         uint32_t page = 100;
         for (int i = 0; i < 3; ++i) page = read_page(t.file(), page)->next();
         const uint32_t skipped = read_page(t.file(), page)->next();
         t.set_next(page, read_page(t.file(), skipped)->next());
       }},
      {"a leaf near the end points nowhere",
       [](BTreeDamageTest& t) {
         uint32_t page = 100;
         while (true) {
           const uint32_t next = read_page(t.file(), page)->next();
           if (next == 0 || read_page(t.file(), next)->next() == 0) break;
           page = next;
         }
         t.set_next(page, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_file();
    build();
    c.cut(*this);
    const uint32_t root = tree_.root_page();
    const uint32_t pages = file().page_count();
    const size_t dirty = file().dirty_pages();
    auto repaired = tree_.check_and_repair(file());
    ASSERT_FALSE(repaired.has_value());
    EXPECT_EQ(repaired.error().kind(), DbErrorKind::Corrupted);
    EXPECT_NE(repaired.error().to_string().find("leaf chain is cut"), std::string::npos) << repaired.error().to_string();
    EXPECT_EQ(tree_.root_page(), root);
    EXPECT_EQ(file().page_count(), pages) << "nothing written";
    EXPECT_EQ(file().dirty_pages(), dirty) << "nothing written";
    EXPECT_FALSE(tree_.check_structure(file()).ok());
  }
}

TEST_F(BTreeDamageTest, RepairRefusesLeavesOutOfKeyOrder) {
  build();
  // A later leaf that holds a key smaller than the first leaf's keys.
  const uint32_t second = read_page(file(), 100)->next();
  LeafBuilder misplaced;
  ASSERT_TRUE(misplaced.append_inline("a", "early"));
  ASSERT_TRUE(file().write_page(second, misplaced.page(read_page(file(), second)->next()).encode()));
  auto repaired = tree_.check_and_repair(file());
  ASSERT_FALSE(repaired.has_value());
  EXPECT_EQ(repaired.error().kind(), DbErrorKind::Corrupted);
  EXPECT_FALSE(tree_.check_structure(file()).ok());
}

TEST_F(BTreeDamageTest, RepairRefusesAKeyTooLongToRouteTo) {
  // No write makes a key longer than 1024 bytes; a damaged leaf may hold one that no
  // internal node has room for beside another key. A rebuild of the levels above it must
  // refuse it rather than build levels that never shrink.
  build();
  const uint32_t root = tree_.root_page();
  ASSERT_NO_FATAL_FAILURE(leave_a_half_done_split());  // the levels need a rebuild
  const uint32_t second = read_page(file(), 100)->next();
  std::string long_key;
  {
    auto view = read_page(file(), second);
    LeafReader reader(second, view->body());
    auto first = reader.next();
    ASSERT_TRUE(first.has_value() && first->has_value());
    long_key = std::string((*first)->key) + std::string(kBodySize - kLeafEntryHeader - 4 - (*first)->key.size(), 'x');
  }
  LeafBuilder leaf;
  ASSERT_TRUE(leaf.append_inline(long_key, "v"));
  ASSERT_TRUE(file().write_page(second, leaf.page(read_page(file(), second)->next()).encode()));
  auto repaired = tree_.check_and_repair(file());
  ASSERT_FALSE(repaired.has_value());
  EXPECT_EQ(repaired.error().kind(), DbErrorKind::Corrupted);
  EXPECT_NE(repaired.error().to_string().find("too long to route to"), std::string::npos) << repaired.error().to_string();
  EXPECT_EQ(tree_.root_page(), root);
}

TEST_F(BTreeDamageTest, PagesAreCheckedOnceAfterOpenAndAnewByTheStructuralCheck) {
  build();
  ASSERT_NO_FATAL_FAILURE(flush_and_reopen());
  PagedBTree reopened(tree_.root_page(), tree_.page_count());
  ASSERT_TRUE(reopened.get(file(), fmt_key(0)).has_value());
  // The leaf was verified by that read; a change on disk behind the mapping's back is not
  // seen by reads any more, but the structural check reads every page anew.
  const uint32_t leaf = leaf_of(fmt_key(0));
  std::vector<uint8_t> copy(file().stored_page(leaf).begin(), file().stored_page(leaf).end());
  copy[300] ^= 0x01;
  util::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_EQ(::pwrite(fd.get(), copy.data(), copy.size(), static_cast<off_t>(static_cast<uint64_t>(leaf) * kPageSize)),
            static_cast<ssize_t>(kPageSize));
  EXPECT_TRUE(reopened.get(file(), fmt_key(0)).has_value());
  auto report = reopened.check_structure(file());
  ASSERT_FALSE(report.ok());
  EXPECT_NE(report.faults.front().find("checksum"), std::string::npos) << report.faults.front();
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

// Pages fuller than any insert leaves them, with good checksums (a damaged or foreign
// file): an insert into them must still write only pages within the limits, at most 50
// entries a leaf and 40 keys a node, instead of carrying the excess into the pages it plans.
TEST_F(BTreeDamageTest, InsertsIntoOverfullPagesWriteOnlyPagesWithinTheLimits) {
  auto key = [](int i) { return "k:" + std::to_string(1000 + i); };
  struct Case {
    const char* name;
    std::function<void(BTreeDamageTest&)> shape;
    std::string key;  // inserted into the shape
  } cases[] = {
      // One leaf of 60 entries, the root; the new key is past all of them.
      {"a leaf of 60 entries takes its largest key",
       [&](BTreeDamageTest& t) {
         t.put(key(0), "");
         t.patch_page(100, [&](BTreePage& page) {
           page.data.fill(0);
           LeafBuilder leaf(page);
           for (int i = 0; i < 60; ++i) ASSERT_TRUE(leaf.append_inline(key(i), ""));
           leaf.finish(0);
         });
       },
       key(60)},
      // Leaf 100 full, its right sibling 101 with room (a move would even them out), under
      // a root whose one separator became 41.
      {"a node of 41 keys over a full leaf whose sibling has room",
       [&](BTreeDamageTest& t) {
         for (int i = 0; i <= 50; ++i) t.put(key(2 * i), "");
         ASSERT_EQ(t.tree_.height(), 2u);
         t.patch_page(t.tree_.root_page(), [&](BTreePage& page) {
           std::vector<BranchRecord> keyed{{100, key(100)}};
           for (int i = 0; i < 40; ++i) keyed.push_back({101, key(200 + i)});
           page.data.fill(0);
           ASSERT_TRUE(build_internal_into(keyed, 101, page).has_value());
         });
       },
       key(41)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_file());
    ASSERT_NO_FATAL_FAILURE(c.shape(*this));
    ASSERT_NO_FATAL_FAILURE(flush_and_reopen());
    auto inserted = tree_.insert(file(), c.key, "v");
    ASSERT_TRUE(inserted.has_value()) << inserted.error().to_string();
    EXPECT_EQ(tree_.get(file(), c.key).value(), "v");
    size_t written = 0;
    for (uint32_t page = 1; page < file().page_count(); ++page) {
      if (file().page(page).data() == file().stored_page(page).data()) continue;  // not written by the insert
      ++written;
      auto view = read_page(file(), page);
      ASSERT_TRUE(view.has_value());
      if (view->type() == kLeafPage) {
        EXPECT_LE(leaf_extent(page, view->body()).value().count, kMaxLeafEntries) << "leaf " << page;
      } else {
        EXPECT_LE(read_branch_records(page, view->body()).value().size() - 1, kMaxInternalKeys) << "node " << page;
      }
    }
    EXPECT_GE(written, 3u) << "the leaf split: it, its new sibling and a parent";
  }
}

}  // namespace
}  // namespace norvane::storage::btree::testing
