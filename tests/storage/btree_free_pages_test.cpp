// Freed pages of the tree: the overflow chain of an entry that a newer one replaces (a short
// value, a deletion, in place or in a full leaf that compacts, moves or splits) is freed,
// waits for a durable flush, and is then taken by the next writes before the file grows; a
// long value written again keeps its chain's pages and frees only what it no longer needs;
// the free set, the walk that rebuilds it and the structural check agree.
#include <algorithm>
#include <random>

#include "btree_fixture.h"
#include "storage/btree/free_pages.h"
#include "storage/btree/tree_pages.h"

namespace norvane::storage::btree::testing {
namespace {

class FreePagesTreeTest : public BTreeFixture {
 protected:
  // A value whose chain takes `pages` overflow pages.
  static std::string long_value(char c, size_t pages = 3) { return std::string(pages * kBodySize - 100, c); }

  // The pages of the chain that the newest entry of `key` holds (none for an inline value).
  std::vector<uint32_t> chain_of(const std::string& key) {
    auto leaf = descend_to_leaf(file(), tree_.root_page(), key);
    EXPECT_TRUE(leaf.has_value());
    auto entry = newest_entry_of(leaf->number(), leaf->body(), key);
    EXPECT_TRUE(entry.has_value() && entry->has_value()) << key;
    std::vector<uint32_t> pages;
    if ((*entry)->overflow) {
      EXPECT_TRUE(overflow_chain_pages(file(), *(*entry)->overflow, pages).has_value());
    }
    std::sort(pages.begin(), pages.end());
    return pages;
  }
  std::vector<uint32_t> listed() const {
    std::vector<uint32_t> pages;
    for (uint32_t page = 0; page < file_->page_count(); ++page) {
      if (tree_.free_pages().is_listed(page)) pages.push_back(page);
    }
    return pages;
  }
  uint64_t reusable() const { return tree_.free_pages().reusable_count(file_->durable_flushes()); }
  void flush() { ASSERT_TRUE(file().flush().has_value()); }

  // The model reads back, the structural check passes, and a walk of the tree finds exactly
  // the pages the free set lists.
  void expect_consistent() {
    expect_matches_model(tree_);
    auto walked = tree_.unreachable_pages(file());
    ASSERT_TRUE(walked.has_value()) << walked.error().to_string();
    EXPECT_EQ(*walked, listed());
  }
};

TEST_F(FreePagesTreeTest, ReplacedChainsAreFreedAndTakenOnlyAfterADurableFlush) {
  struct Case {
    const char* name;
    std::function<void(FreePagesTreeTest&)> before;  // what the leaf holds besides "doc"
    std::function<void(FreePagesTreeTest&)> replace;
  } cases[] = {
      {"a short value in place", {}, [](auto& t) { t.put("doc", "short"); }},
      {"the tombstone", {}, [](auto& t) { t.put("doc", std::string(kTombstone)); }},
      {"an empty value", {}, [](auto& t) { t.put("doc", ""); }},
      // Each full leaf below holds 50 entries, "a" and "doc" among them.
      {"in a full leaf that compacts in place",
       [](auto& t) {
         for (int i = 0; i < 48; ++i) t.put(std::string("k") += std::to_string(i % 10), std::string("v") += std::to_string(i));
       },
       [](auto& t) { t.put("doc", "short"); }},
      {"in a full leaf that splits",
       [](auto& t) {
         for (int i = 0; i < 48; ++i) t.put(fmt_key(i), "v");
       },
       [](auto& t) {
         t.put("doc", "short");
         EXPECT_EQ(t.tree_.height(), 2u);
       }},
      {"in a full leaf that shifts entries to a sibling",
       [](auto& t) {
         for (int i = 0; i < 48; ++i) t.put(fmt_key(i), "v");
         t.put("z", "the right sibling, with room");
       },
       [](auto& t) {
         const uint32_t pages = t.file().page_count();
         t.put("doc", "short");
         EXPECT_EQ(t.file().page_count(), pages) << "no split";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_file());
    put("a", "small");  // the leaf is known to hold no chain until "doc" comes
    put("doc", long_value('a'));
    if (c.before) c.before(*this);
    ASSERT_NO_FATAL_FAILURE(flush());
    const std::vector<uint32_t> old_chain = chain_of("doc");
    ASSERT_EQ(old_chain.size(), 3u);
    c.replace(*this);
    EXPECT_EQ(listed(), old_chain);
    ASSERT_NO_FATAL_FAILURE(expect_consistent());

    // Until a flush leaves the chain unreached on disk, its pages keep their images.
    EXPECT_EQ(reusable(), 0u);
    put("waits", long_value('w'));
    for (const uint32_t page : chain_of("waits")) {
      EXPECT_FALSE(std::binary_search(old_chain.begin(), old_chain.end(), page));
    }

    ASSERT_NO_FATAL_FAILURE(flush());
    EXPECT_EQ(reusable(), 3u);
    const uint32_t pages = file().page_count();
    put("reuses", long_value('r'));
    EXPECT_EQ(chain_of("reuses"), old_chain);
    EXPECT_EQ(file().page_count(), pages) << "the file did not grow";
    EXPECT_TRUE(listed().empty());
    ASSERT_NO_FATAL_FAILURE(expect_consistent());
  }
}

TEST_F(FreePagesTreeTest, LongValueWrittenAgainKeepsItsPagesAndWritesOnlyThoseThatChange) {
  const std::string before = long_value('a', 4);  // four pages, the last one part full
  std::string one_byte = before;
  one_byte[kBodySize + 7] = 'x';  // in the second page
  std::string appended = before + std::string(2 * kBodySize, 'b');
  const struct Case {
    const char* name;
    std::string value;
    std::vector<size_t> written;  // indexes into the old chain of the pages written again
    size_t freed;                 // pages of the old chain no longer needed
    size_t added;                 // pages taken beyond the old chain
  } cases[] = {
      {"the same value", before, {}, 0, 0},
      {"one byte changed", one_byte, {1}, 0, 0},
      {"grown at its end", appended, {3}, 0, 2},
      {"shortened", before.substr(0, 2 * kBodySize + 10), {2}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_file());
    put("doc", before);
    ASSERT_NO_FATAL_FAILURE(flush());
    std::vector<uint32_t> old_chain;
    {
      auto leaf = descend_to_leaf(file(), tree_.root_page(), "doc");
      ASSERT_TRUE(leaf.has_value());
      auto entry = newest_entry_of(leaf->number(), leaf->body(), "doc");
      ASSERT_TRUE(entry.has_value() && entry->has_value() && (*entry)->overflow);
      ASSERT_TRUE(overflow_chain_pages(file(), *(*entry)->overflow, old_chain).has_value());  // in chain order
    }
    ASSERT_EQ(old_chain.size(), 4u);
    const uint32_t pages = file().page_count();
    put("doc", c.value);
    for (size_t i = 0; i < old_chain.size(); ++i) {
      const bool written = std::find(c.written.begin(), c.written.end(), i) != c.written.end();
      EXPECT_EQ(file().page_is_dirty(old_chain[i]), written) << "page " << i << " of the chain";
    }
    EXPECT_EQ(listed().size(), c.freed);
    EXPECT_EQ(file().page_count(), pages + c.added);
    const std::vector<uint32_t> now = chain_of("doc");
    const size_t kept = old_chain.size() - c.freed;
    for (size_t i = 0; i < kept; ++i) EXPECT_TRUE(std::binary_search(now.begin(), now.end(), old_chain[i]));
    ASSERT_NO_FATAL_FAILURE(expect_consistent());
    ASSERT_NO_FATAL_FAILURE(flush());
    ASSERT_NO_FATAL_FAILURE(expect_consistent());
  }
}

TEST_F(FreePagesTreeTest, ChainReplacedBeforeItWasFlushedIsFreeAtOnce) {
  put("doc", long_value('a'));
  ASSERT_NO_FATAL_FAILURE(flush());
  const std::vector<uint32_t> flushed = chain_of("doc");
  put("doc", "short");
  put("doc", long_value('b'));  // a chain in no durable state
  const std::vector<uint32_t> unflushed = chain_of("doc");
  put("doc", "short");
  std::vector<uint32_t> both(flushed);
  both.insert(both.end(), unflushed.begin(), unflushed.end());
  EXPECT_EQ(listed(), both);
  EXPECT_EQ(reusable(), 3u) << "the flushed chain waits";
  const uint32_t pages = file().page_count();
  put("next", long_value('n'));
  EXPECT_EQ(chain_of("next"), unflushed);
  EXPECT_EQ(file().page_count(), pages);
  ASSERT_NO_FATAL_FAILURE(expect_consistent());
}

TEST_F(FreePagesTreeTest, NewNodesTakeFreedPagesToo) {
  for (int i = 0; i < 20; ++i) put("doc" + std::to_string(i), long_value('a'));
  for (int i = 0; i < 20; ++i) put("doc" + std::to_string(i), "gone");
  ASSERT_NO_FATAL_FAILURE(flush());
  ASSERT_EQ(reusable(), 60u);
  const uint32_t pages = file().page_count();
  for (int i = 0; i < 300; ++i) put(fmt_key(i), std::string(100, 'n'));
  EXPECT_GE(tree_.height(), 2u);
  EXPECT_EQ(file().page_count(), pages) << "the splits took freed pages";
  ASSERT_NO_FATAL_FAILURE(expect_consistent());
}

TEST_F(FreePagesTreeTest, InsertsThatTakeNoFreedPageLeaveTheSetAsItIs) {
  struct Case {
    const char* name;
    std::function<void(FreePagesTreeTest&)> insert;
    uint32_t growth;  // pages the file grows by
  } cases[] = {
      {"an insert at the end of the file",
       [](auto& t) {
         ASSERT_TRUE(t.tree_.insert(t.file(), "end", long_value('e'), PageSource::FileEnd).has_value());
         t.model_["end"] = long_value('e');
       },
       3},
      {"an insert refused after it took its chain",
       [](auto& t) {
         // A root that is no tree page: the insert fails on its way down, after its chain
         // was planned on freed pages.
         ASSERT_TRUE(t.file().write_page(t.tree_.root_page(), std::vector<uint8_t>(kPageSize, 0)).has_value());
         EXPECT_FALSE(t.tree_.insert(t.file(), "refused", long_value('x')).has_value());
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_file());
    put("doc", long_value('a'));
    put("doc", "short");
    ASSERT_NO_FATAL_FAILURE(flush());
    const std::vector<uint32_t> free_before = listed();
    ASSERT_EQ(reusable(), 3u);
    const uint32_t pages = file().page_count();
    c.insert(*this);
    EXPECT_EQ(listed(), free_before);
    EXPECT_EQ(reusable(), 3u);
    EXPECT_EQ(file().page_count(), pages + c.growth);
  }
}

TEST_F(FreePagesTreeTest, WalkFindsTheChainsAnOlderTreeLeftBehind) {
  put("a", long_value('a'));
  put("b", long_value('b'));
  put("a", long_value('c', 2));  // keeps two of its three pages
  put("b", "short");
  ASSERT_NO_FATAL_FAILURE(flush());
  const std::vector<uint32_t> freed = listed();
  ASSERT_EQ(freed.size(), 4u);
  // A tree opened from the header alone (an older file kept no free set) starts with none;
  // the walk finds what nothing reaches.
  PagedBTree reopened(tree_.root_page(), tree_.page_count());
  EXPECT_EQ(reopened.free_pages().listed_count(), 0u);
  auto walked = reopened.unreachable_pages(file());
  ASSERT_TRUE(walked.has_value()) << walked.error().to_string();
  EXPECT_EQ(*walked, freed);
  reopened.free_pages().adopt(*walked, /*changed=*/true);
  const uint32_t pages = file().page_count();
  ASSERT_TRUE(reopened.insert(file(), "c", long_value('d', 4)).has_value());
  EXPECT_EQ(file().page_count(), pages);
  EXPECT_TRUE(reopened.check_structure(file()).ok());
}

TEST_F(FreePagesTreeTest, StructuralCheckReportsAFreePageInUseAndAPageWithTwoOwners) {
  put("one", long_value('1'));
  put("two", long_value('2'));
  put("three", "3");
  ASSERT_TRUE(tree_.check_structure(file()).ok());

  tree_.free_pages().adopt(std::vector<uint32_t>{chain_of("one")[1]}, false);
  auto report = tree_.check_structure(file());
  ASSERT_EQ(report.faults.size(), 1u);
  EXPECT_NE(report.faults[0].find("listed free but in use"), std::string::npos) << report.faults[0];
  tree_.free_pages().clear();

  // "two" made to share the chain of "one".
  const uint32_t first_of_one = chain_of("one")[0];
  const uint32_t leaf = tree_.root_page();
  patch_page(leaf, [&](BTreePage& page) {
    LeafReader reader(leaf, page.data);
    while (auto entry = reader.next()) {
      if (!entry->has_value()) break;
      if ((*entry)->key != "two") continue;
      store_u32(page.data.data() + ((*entry)->value.data() - reinterpret_cast<const char*>(page.data.data())),
                first_of_one);
      return;
    }
  });
  report = tree_.check_structure(file());
  ASSERT_FALSE(report.ok());
  EXPECT_NE(report.faults.back().find("reached twice"), std::string::npos) << report.faults.back();
  auto walked = tree_.unreachable_pages(file());
  ASSERT_FALSE(walked.has_value()) << "a walk that finds damage tells no page free";
  EXPECT_EQ(walked.error().kind(), DbErrorKind::Corrupted);
}

TEST_F(FreePagesTreeTest, RandomWritesAndFlushesKeepTheSetExact) {
  std::mt19937 rng(43);
  for (int step = 1; step <= 600; ++step) {
    const std::string key = "doc" + std::to_string(rng() % 40);
    const uint32_t kind = rng() % 5;
    if (kind == 0) {
      ASSERT_NO_FATAL_FAILURE(put(key, "small" + std::to_string(step)));
    } else if (kind == 1) {
      ASSERT_NO_FATAL_FAILURE(put(key, std::string(kTombstone)));
    } else {
      ASSERT_NO_FATAL_FAILURE(put(key, long_value(static_cast<char>('a' + step % 26), 1 + rng() % 4)));
    }
    if (rng() % 20 == 0) {
      ASSERT_NO_FATAL_FAILURE(flush());
    }
    if (step % 50 == 0) {
      ASSERT_NO_FATAL_FAILURE(expect_consistent()) << "step " << step;
    }
  }
  // Forty keys of at most four pages each, and what one flush interval frees, keep the file
  // far below the 600 chains written.
  EXPECT_LT(file().page_count(), 100u + 40 * 4 * 4);
}

TEST(FreePagesTest, TakesLowestFirstOnlyWhatNoDurableStateNeeds) {
  FreePages free;
  free.adopt(std::vector<uint32_t>{9000, 150}, false);
  EXPECT_TRUE(free.changed_blocks().empty()) << "adopted pages are as stored";
  free.release(std::vector<uint32_t>{120, 8200}, /*durable_flushes=*/4, /*new_from=*/10000);
  EXPECT_EQ(free.listed_count(), 4u);
  EXPECT_EQ(free.reusable_count(4), 2u);
  EXPECT_EQ(free.take(4), 150u);
  EXPECT_EQ(free.take(4), 9000u);
  EXPECT_EQ(free.take(4), std::nullopt) << "freed pages wait for the next durable flush";
  EXPECT_EQ(free.reusable_count(5), 2u);
  EXPECT_EQ(free.take(5), 120u);
  free.give_back(std::vector<uint32_t>{150});
  EXPECT_EQ(free.take(5), 150u);
  EXPECT_EQ(free.take(5), 8200u);
  EXPECT_EQ(free.listed_count(), 0u);
  EXPECT_EQ(free.changed_blocks(), (std::vector<uint32_t>{0, 1}));

  // Pages new since the last flush, or taken since, are in no durable state: free at once.
  free.release(std::vector<uint32_t>{150, 12000, 11000}, 5, /*new_from=*/11000);
  EXPECT_EQ(free.reusable_count(5), 3u);
  EXPECT_EQ(free.take(5), 150u);
  EXPECT_EQ(free.take(5), 11000u);
  EXPECT_EQ(free.take(5), 12000u);
  // Once a flush is durable they are in use there: freed again, they wait.
  free.release(std::vector<uint32_t>{150}, 6, 11000);
  EXPECT_EQ(free.take(6), std::nullopt);
  EXPECT_EQ(free.take(7), 150u);

  // The listing of a block, as its owner stores it.
  free.release(std::vector<uint32_t>{100, 101, 8191}, 7, 11000);
  std::array<uint8_t, FreePages::kBlockBytes> bits{};
  free.copy_block(0, bits);
  std::array<uint8_t, FreePages::kBlockBytes> expected{};
  expected[100 / 8] = 0b0011'0000;  // pages 100 and 101
  expected[8191 / 8] = 0b1000'0000;
  EXPECT_EQ(bits, expected);
  EXPECT_FALSE(free.block_is_empty(0));
  EXPECT_TRUE(free.block_is_empty(1));
  free.mark_stored(0);
  EXPECT_EQ(free.changed_blocks(), (std::vector<uint32_t>{1}));
}

}  // namespace
}  // namespace norvane::storage::btree::testing
