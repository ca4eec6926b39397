// What a full leaf does: it gives entries to a sibling under the same parent that has
// room, else it splits (after a run of growing keys so that the run keeps filling the
// left page, else near the byte middle); internal nodes split at their 41st key. Every
// shape stays inside the page limits and in key order, with each key in one leaf.
#include <algorithm>
#include <functional>

#include "btree_fixture.h"
#include "storage/btree/tree_pages.h"
#include "tools/tree_shape.h"

namespace norvane::storage::btree::testing {
namespace {

std::string padded(int n, int width = 6) {
  std::string digits = std::to_string(n);
  return std::string(static_cast<size_t>(std::max<int>(0, width - static_cast<int>(digits.size()))), '0') + digits;
}

class BTreeSplitTest : public BTreeFixture {
 protected:
  uint16_t count_of(uint32_t page) {
    auto view = read_page(file(), page);
    EXPECT_TRUE(view.has_value());
    return view ? view->count() : 0;
  }

  // Every page in the limits: leaves of at most 50 entries whose entries fit the body,
  // internal nodes of at most 40 keys; and the whole tree in order (the model check).
  void expect_within_limits() {
    std::vector<uint32_t> level{tree_.root_page()};
    while (!level.empty()) {
      std::vector<uint32_t> below;
      for (uint32_t page : level) {
        auto view = read_page(file(), page);
        ASSERT_TRUE(view.has_value());
        if (view->type() == kInternalPage) {
          auto records = read_branch_records(page, view->body());
          ASSERT_TRUE(records.has_value());
          EXPECT_LE(records->size() - 1, kMaxInternalKeys) << "page " << page;
          EXPECT_GE(records->size() - 1, 1u) << "page " << page;
          for (const auto& r : *records) below.push_back(r.child);
        } else {
          auto extent = leaf_extent(page, view->body());
          ASSERT_TRUE(extent.has_value());
          EXPECT_LE(extent->count, kMaxLeafEntries) << "page " << page;
          EXPECT_LE(extent->used, kBodySize) << "page " << page;
        }
      }
      level = std::move(below);
    }
    expect_matches_model(tree_);
  }

  // The separator after `child` in the root (the smallest key of the child to its right).
  std::string root_separator_after(uint32_t child) {
    auto records = read_branch_records(tree_.root_page(), read_page(file(), tree_.root_page())->body());
    EXPECT_TRUE(records.has_value());
    for (const auto& r : *records) {
      if (r.child == child) return std::string(r.key);
    }
    ADD_FAILURE() << "no record for page " << child;
    return {};
  }
  // The smallest key stored in leaf `page`.
  std::string smallest_key_of(uint32_t page) {
    std::vector<LeafEntryView> entries;
    EXPECT_TRUE(leaf_entries(page, read_page(file(), page)->body(), entries).has_value());
    std::string smallest = entries.empty() ? std::string() : std::string(entries.front().key);
    for (const auto& e : entries) {
      if (key_less(e.key, smallest)) smallest = std::string(e.key);
    }
    return smallest;
  }
  // Page 100 holding a:000000..a:000030 and page 101 b:000000..b:000019, under the root
  // (a run split), then `more_a` and `more_b` further growing keys in each.
  void two_leaves(int more_a, int more_b) {
    for (int i = 0; i < 20; ++i) put("b:" + padded(i), "v");
    for (int i = 0; i <= 30; ++i) put("a:" + padded(i), "v");
    ASSERT_EQ(tree_.height(), 2u);
    for (int i = 20; i < 20 + more_b; ++i) put("b:" + padded(i), "v");
    for (int i = 31; i < 31 + more_a; ++i) put("a:" + padded(i), "v");
  }

  LeafFill leaf_fill() {
    auto shape = survey_tree(file(), tree_.root_page(), [](std::string_view) { return std::string(); });
    EXPECT_TRUE(shape.has_value());
    return shape ? shape->all_leaves : LeafFill{};
  }
};

using KeyValueSink = std::function<void(const std::string&, const std::string&)>;

// Key sequences and the fill each must reach at least (as entries per leaf or as the
// share of leaf bytes in use).
struct SequenceCase {
  const char* name;
  std::function<void(const KeyValueSink&)> run;
  double min_entries_per_leaf;
  double min_byte_fill;
};

const SequenceCase kSequences[] = {
    {"ascending", [](const KeyValueSink& put) { for (int i = 0; i < 3000; ++i) put("t:t_" + padded(i), "v"); }, 49.0, 0},
    {"descending", [](const KeyValueSink& put) { for (int i = 3000; i-- > 0;) put("t:t_" + padded(i), "v"); }, 47.0, 0},
    {"random",
     [](const KeyValueSink& put) {
       std::vector<int> ids(3000);
       for (int i = 0; i < 3000; ++i) ids[i] = i;
       std::shuffle(ids.begin(), ids.end(), std::mt19937(5));
       for (int id : ids) put("t:t_" + padded(id), "v");
     },
     42.0, 0},
    // Postings: each record posts a few words, each word's keys grow as the ids do; the
    // words' runs share leaves and grow inside them.
    {"runs inside leaves, fixed-width ids",
     [](const KeyValueSink& put) {
       for (int id = 0; id < 1500; ++id) {
         for (int w = 0; w < 6; ++w) put("fts:word" + std::to_string(w) + ":t:t_" + padded(id), "\x01");
       }
     },
     48.0, 0},
    // Numbered ids sort by digits: each new digit count sweeps every word's keys again,
    // leaving behind leaves that no later key reaches.
    {"runs inside leaves, ids gaining a digit",
     [](const KeyValueSink& put) {
       for (int id = 1; id <= 3000; ++id) {
         for (int w = 0; w < 6; ++w) put("fts:word" + std::to_string(w) + ":t:t_" + std::to_string(id), "\x01");
       }
     },
     48.0, 0},
    {"records with ids gaining a digit", [](const KeyValueSink& put) {
       for (int id = 1; id <= 3000; ++id) put("t:t_" + std::to_string(id), std::string(150, 'r'));
     }, 0, 0.95},
    {"repeated keys",
     [](const KeyValueSink& put) {
       std::mt19937 rng(3);
       for (int i = 0; i < 1000; ++i) put("t:t_" + padded(i), std::string(60, 'a'));
       for (int i = 0; i < 4000; ++i) put("t:t_" + padded(static_cast<int>(rng() % 1000)), std::string(rng() % 120, 'b'));
     },
     0, 0.75},
    // Every key written again with a longer value, so that the newest entry of a full
    // leaf's largest key no longer fits beside the older one.
    {"repeated keys with growing values",
     [](const KeyValueSink& put) {
       std::mt19937 rng(4);
       std::vector<int> ids(300);
       for (int i = 0; i < 300; ++i) ids[i] = i;
       for (int round = 0; round < 4; ++round) {
         std::shuffle(ids.begin(), ids.end(), rng);
         for (int id : ids) put("t:t_" + padded(id), std::string(150 + 120 * round + rng() % 40, 'g'));
       }
     },
     0, 0.78},
    // A few keys written again and again beside growing records: their leaf keeps
    // compacting while the records fill the leaves around it.
    {"hot keys among growing records",
     [](const KeyValueSink& put) {
       for (int id = 0; id < 2000; ++id) {
         put("a:" + padded(id), std::string(30, 'r'));
         put("m:count" + std::to_string(id % 3), std::to_string(id));
         put("z:" + padded(id), std::string(30, 'r'));
       }
     },
     47.0, 0},
    {"long values, ascending",
     [](const KeyValueSink& put) { for (int i = 0; i < 400; ++i) put("t:t_" + padded(i), std::string(1300, 'l')); },
     0, 0.95},
    {"long values, random",
     [](const KeyValueSink& put) {
       std::mt19937 rng(9);
       for (int i = 0; i < 600; ++i) put("t:t_" + padded(static_cast<int>(rng() % 100000)), std::string(200 + rng() % 1800, 'l'));
     },
     0, 0.72},
    // Separators of up to 1000 bytes: a move may not lengthen one beyond what its parent
    // holds, and the parents split by size.
    {"long keys of varying length, random",
     [](const KeyValueSink& put) {
       std::mt19937 rng(11);
       for (int i = 0; i < 1500; ++i) {
         const int id = static_cast<int>(rng() % 100000);
         put("t:" + padded(id) + std::string(static_cast<size_t>(id % 1000), 'k'), "v");
       }
     },
     0, 0.72},
};

TEST_F(BTreeSplitTest, KeySequencesStayOrderedWithinLimitsAndFillLeaves) {
  for (const auto& c : kSequences) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_file());
    c.run([&](const std::string& key, const std::string& value) { put(key, value); });
    ASSERT_NO_FATAL_FAILURE(expect_within_limits());
    const LeafFill fill = leaf_fill();
    EXPECT_GE(fill.entries_per_leaf(), c.min_entries_per_leaf);
    EXPECT_GE(fill.byte_fill(), c.min_byte_fill);
  }
}

// A run inside a leaf: the new key follows the latest one, so the split leaves it last in
// the left leaf and moves only the larger keys right; the run then fills the left leaf,
// and its next key goes into the next leaf (which has room) instead of a page of its own.
TEST_F(BTreeSplitTest, RunSplitKeepsTheRunLeftAndItsNextKeysFillIt) {
  ASSERT_NO_FATAL_FAILURE(two_leaves(0, 0));
  EXPECT_EQ(count_of(100), 31);
  EXPECT_EQ(count_of(101), 20);
  for (int i = 31; i < 50; ++i) put("a:" + padded(i), "v");
  EXPECT_EQ(count_of(100), 50) << "the run filled the left leaf";
  const uint32_t pages = tree_.page_count();
  put("a:" + padded(50), "v");
  EXPECT_EQ(tree_.page_count(), pages) << "no new leaf";
  EXPECT_EQ(count_of(100), 50);
  EXPECT_EQ(count_of(101), 21);
  EXPECT_EQ(root_separator_after(100), "a:" + padded(50)) << "the separator dropped to the moved key";
  ASSERT_NO_FATAL_FAILURE(expect_within_limits());
}

// The key past a full leaf gets a leaf of its own when no sibling under the parent has room.
TEST_F(BTreeSplitTest, KeyPastAFullLeafTakesANewLeafWhenTheSiblingsAreFull) {
  ASSERT_NO_FATAL_FAILURE(two_leaves(19, 30));
  ASSERT_EQ(count_of(100), 50);
  ASSERT_EQ(count_of(101), 50);
  const uint32_t pages = tree_.page_count();
  put("a:" + padded(50), "v");
  EXPECT_EQ(tree_.page_count(), pages + 1);
  EXPECT_EQ(count_of(100), 50);
  EXPECT_EQ(count_of(101), 50);
  EXPECT_EQ(count_of(pages), 1) << "the new leaf holds the key alone";
  ASSERT_NO_FATAL_FAILURE(expect_within_limits());
}

// A full leaf whose sibling under the same parent has room shifts entries into it instead
// of splitting, and the separator between them becomes the right leaf's smallest key. A
// run's next key fills the left sibling (the run goes on to the right of it); any other
// key leaves the two leaves equally full.
TEST_F(BTreeSplitTest, FullLeafShiftsEntriesIntoASiblingWithRoom) {
  struct Case {
    const char* name;
    int more_a, more_b;  // growing keys put into 100 and 101 after the run split
    std::string key;     // the key that finds its leaf full
    int left_count, right_count;
  } cases[] = {
      // 101 full of b's, 100 with 31: b:000050 extends 101's run and fills 100.
      {"run fills the left sibling", 0, 30, "b:" + padded(50), 50, 32},
      // 100 full of a's, 101 with 20: a key inside 100 is no run; 71 entries, 36 and 35.
      {"other key evens out with the right sibling", 19, 0, "a:" + padded(10) + "5", 36, 35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_file());
    ASSERT_NO_FATAL_FAILURE(two_leaves(c.more_a, c.more_b));
    const uint32_t pages = tree_.page_count();
    put(c.key, "v");
    EXPECT_EQ(tree_.page_count(), pages) << "no new leaf";
    EXPECT_EQ(count_of(100), c.left_count);
    EXPECT_EQ(count_of(101), c.right_count);
    EXPECT_EQ(root_separator_after(100), smallest_key_of(101));
    ASSERT_NO_FATAL_FAILURE(expect_within_limits());
  }
}

// A newer entry of a full leaf's largest key that no longer fits beside the older one
// must not go alone into the next leaf: the older entry would stay behind, the key would
// live in two leaves and the leaf chain would be out of order.
TEST_F(BTreeSplitTest, UpdateOfAFullLeafsLargestKeyLeavesNoOlderEntryBehind) {
  int n = 0;
  while (tree_.height() < 2) put("a:" + padded(n++), std::string(300, 'v'));
  ASSERT_EQ(count_of(101), 1) << "page 100 is full of bytes, 101 has room";
  const std::string largest = "a:" + padded(n - 2);
  put(largest, std::string(600, 'w'));
  ASSERT_NO_FATAL_FAILURE(expect_within_limits());
  EXPECT_EQ(tree_.get(file(), largest).value(), std::string(600, 'w'));
}

// A walk prepared for a key before a move changed its leaf's separator is not used: the
// key goes where the moved separator routes it.
TEST_F(BTreeSplitTest, WalkPreparedBeforeAMoveIsWalkedAgain) {
  ASSERT_NO_FATAL_FAILURE(two_leaves(19, 0));
  ASSERT_EQ(count_of(100), 50);
  tree_.prepare_insert(file(), "a:" + padded(51));  // routes to 100 now
  put("a:" + padded(50), "v");                      // moves into 101
  ASSERT_EQ(root_separator_after(100), "a:" + padded(50));
  put("a:" + padded(51), "v");
  EXPECT_EQ(count_of(101), 22);
  ASSERT_NO_FATAL_FAILURE(expect_within_limits());
}

// A full leaf is compacted in place only when that frees a quarter of its entries or more;
// else it is as good as full and splits (here it has no sibling), so that a leaf of many
// keys of which a few are written again and again is not compacted on nearly every write.
TEST_F(BTreeSplitTest, CompactionInPlaceMustFreeAQuarterOfTheLeaf) {
  struct Case {
    int keys;
    uint32_t height;
  } cases[] = {{37, 1}, {38, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    ASSERT_NO_FATAL_FAILURE(fresh_file());
    for (int i = 0; i < c.keys; ++i) put("k:" + padded(i), "v");
    for (int i = 0; i < 30; ++i) put("k:" + padded(0), "v" + std::to_string(i));
    EXPECT_EQ(tree_.height(), c.height);
    ASSERT_NO_FATAL_FAILURE(expect_within_limits());
  }
}

// A new key after an older one that is not the latest is no run: a random insert into a
// full leaf splits near the byte middle.
TEST_F(BTreeSplitTest, KeyAfterAnOlderEntrySplitsAtTheByteMiddle) {
  for (int i = 0; i < 50; ++i) put("a:" + padded(2 * i), "v");
  put("a:" + padded(71), "v");  // after a:000070, which is not the latest (a:000098)
  EXPECT_EQ(count_of(100), 25);
  EXPECT_EQ(count_of(101), 26);
  ASSERT_NO_FATAL_FAILURE(expect_within_limits());
}

// A run that would leave the left leaf less than half the bytes splits at the byte middle.
TEST_F(BTreeSplitTest, ShortRunSplitsAtTheByteMiddle) {
  for (int i = 0; i < 40; ++i) put("b:" + padded(i), "v");
  for (int i = 0; i < 10; ++i) put("a:" + padded(i), "v");
  put("a:" + padded(10), "v");
  EXPECT_EQ(count_of(100), 25);
  EXPECT_EQ(count_of(101), 26);
  ASSERT_NO_FATAL_FAILURE(expect_within_limits());
}

// Internal nodes split at their 41st key: by count (21/19) unless the keys grow at the
// node's right end, where the left node keeps all but one.
TEST_F(BTreeSplitTest, InternalNodeSplitsAtTheFortyFirstKey) {
  struct Case {
    const char* name;
    bool ascending;
    size_t left_keys, right_keys;
  } cases[] = {{"ascending", true, 39, 1}, {"descending", false, 21, 19}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(fresh_file());
    for (int n = 0; tree_.height() < 3; ++n) put(fmt_key(c.ascending ? n : 999'999 - n), "v");
    const uint32_t root = tree_.root_page();
    auto records = read_branch_records(root, read_page(file(), root)->body());
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ(count_of((*records)[0].child), c.left_keys);
    EXPECT_EQ(count_of((*records)[1].child), c.right_keys);
    ASSERT_NO_FATAL_FAILURE(expect_within_limits());
  }
}

}  // namespace
}  // namespace norvane::storage::btree::testing
