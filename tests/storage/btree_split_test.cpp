// Where full leaves and internal nodes split: a run of growing keys keeps filling the left
// page, other inserts split near the byte middle, and every shape stays inside the page
// limits and in key order.
#include <algorithm>
#include <functional>

#include "btree_fixture.h"
#include "storage/btree/tree_pages.h"
#include "tools/tree_shape.h"

namespace norvane::storage::btree::testing {
namespace {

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

  LeafFill leaf_fill() {
    auto shape = survey_tree(file(), tree_.root_page(), [](std::string_view) { return std::string(); });
    EXPECT_TRUE(shape.has_value());
    return shape ? shape->all_leaves : LeafFill{};
  }
};

std::string padded(int n, int width = 6) {
  std::string digits = std::to_string(n);
  return std::string(static_cast<size_t>(std::max<int>(0, width - static_cast<int>(digits.size()))), '0') + digits;
}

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
    {"descending", [](const KeyValueSink& put) { for (int i = 3000; i-- > 0;) put("t:t_" + padded(i), "v"); }, 24.0, 0},
    {"random",
     [](const KeyValueSink& put) {
       std::vector<int> ids(3000);
       for (int i = 0; i < 3000; ++i) ids[i] = i;
       std::shuffle(ids.begin(), ids.end(), std::mt19937(5));
       for (int id : ids) put("t:t_" + padded(id), "v");
     },
     33.0, 0},
    // Postings: each record posts a few words, each word's keys grow as the ids do; the
    // words' runs share leaves and grow inside them.
    {"runs inside leaves, fixed-width ids",
     [](const KeyValueSink& put) {
       for (int id = 0; id < 1500; ++id) {
         for (int w = 0; w < 6; ++w) put("fts:word" + std::to_string(w) + ":t:t_" + padded(id), "\x01");
       }
     },
     47.0, 0},
    // Numbered ids sort by digits: each new digit count sweeps every word's keys again.
    {"runs inside leaves, growing ids",
     [](const KeyValueSink& put) {
       for (int id = 1; id <= 3000; ++id) {
         for (int w = 0; w < 6; ++w) put("fts:word" + std::to_string(w) + ":t:t_" + std::to_string(id), "\x01");
       }
     },
     32.0, 0},
    {"records with growing ids", [](const KeyValueSink& put) {
       for (int id = 1; id <= 3000; ++id) put("t:t_" + std::to_string(id), std::string(150, 'r'));
     }, 0, 0.72},
    {"repeated keys",
     [](const KeyValueSink& put) {
       std::mt19937 rng(3);
       for (int i = 0; i < 1000; ++i) put("t:t_" + padded(i), std::string(60, 'a'));
       for (int i = 0; i < 4000; ++i) put("t:t_" + padded(static_cast<int>(rng() % 1000)), std::string(rng() % 120, 'b'));
     },
     0, 0.75},
    {"long values, ascending",
     [](const KeyValueSink& put) { for (int i = 0; i < 400; ++i) put("t:t_" + padded(i), std::string(1300, 'l')); },
     0, 0.9},
    {"long values, random",
     [](const KeyValueSink& put) {
       std::mt19937 rng(9);
       for (int i = 0; i < 600; ++i) put("t:t_" + padded(static_cast<int>(rng() % 100000)), std::string(200 + rng() % 1800, 'l'));
     },
     0, 0.58},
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
  for (int i = 0; i < 20; ++i) put("b:" + padded(i), "v");
  for (int i = 0; i < 30; ++i) put("a:" + padded(i), "v");
  put("a:" + padded(30), "v");
  ASSERT_EQ(tree_.height(), 2u);
  EXPECT_EQ(count_of(100), 31);
  EXPECT_EQ(count_of(101), 20);
  for (int i = 31; i < 50; ++i) put("a:" + padded(i), "v");
  EXPECT_EQ(count_of(100), 50) << "the run filled the left leaf";
  ASSERT_NO_FATAL_FAILURE(expect_within_limits());
}

// The key past a full leaf gets a leaf of its own: no key moves into a neighbouring leaf,
// whose write a kill could separate from its parent's and leave the leaf chain out of order.
TEST_F(BTreeSplitTest, KeyPastAFullLeafTakesANewLeaf) {
  for (int i = 0; i < 20; ++i) put("b:" + padded(i), "v");
  for (int i = 0; i <= 30; ++i) put("a:" + padded(i), "v");  // run split: a's left, b's right
  for (int i = 20; i < 50; ++i) put("b:" + padded(i), "v");
  for (int i = 31; i < 50; ++i) put("a:" + padded(i), "v");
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
