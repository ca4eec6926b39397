// The streaming range walk: the same entries in the same order as the collecting scan,
// across leaves, overflow chains, rewritten keys and tombstones; stopping early; and a
// damaged chain that leads backwards.
#include <random>

#include "btree_fixture.h"
#include "storage/btree/btree_cursor.h"
#include "storage/btree/tree_pages.h"

namespace norvane::storage::btree::testing {
namespace {

class BTreeCursorTest : public BTreeFixture {
 protected:
  // Rewrites keys many times (so leaves split and compact), deletes some, and stores some
  // values in overflow chains.
  void fill() {
    // A fixed seed makes the tree shape the same on every run. About one op in ten writes a
    // tombstone and one in ten a value of 2500 to 5499 bytes for an overflow chain.
    std::mt19937 rng(777);
    for (int op = 0; op < 9000; ++op) {
      const std::string key = "t:t_" + std::to_string(rng() % 2000);
      switch (rng() % 10) {
        case 0: put(key, std::string(kTombstone)); break;
        case 1: put(key, std::string(2500 + rng() % 3000, static_cast<char>('a' + op % 26))); break;
        default: put(key, std::string(1 + rng() % 120, static_cast<char>('a' + op % 26)));
      }
    }
    // "s:" sorts before every "t:" key and "u:" after, so prefix walks must stop at both ends of
    // their range.
    put("s:before", "x");
    put("u:after", "y");
  }

  std::vector<KeyValue> stream(std::string_view prefix, size_t stop_after = SIZE_MAX) {
    std::vector<KeyValue> seen;
    auto walked = for_each_live_entry(tree_, file(), prefix, [&](std::string_view k, std::string_view v) {
      seen.emplace_back(std::string(k), std::string(v));
      // Returning false ends the walk once stop_after entries are seen; the SIZE_MAX default never
      // stops it.
      return seen.size() < stop_after;
    });
    EXPECT_TRUE(walked.has_value()) << walked.error().to_string();
    return seen;
  }
};

TEST_F(BTreeCursorTest, StreamsWhatTheCollectingScanReturns) {
  fill();
  ASSERT_GT(tree_.height(), 1u);
  // The prefixes cover the whole tree, nested ranges, the single key "t:t_1999", and the empty
  // ranges "t:zzz" and "v:".
  for (const std::string_view prefix : {"", "t:", "t:t_1", "t:t_12", "t:t_1999", "t:zzz", "s:", "v:"}) {
    auto collected = tree_.scan_live_records(file(), prefix);
    ASSERT_TRUE(collected.has_value());
    EXPECT_TRUE(stream(prefix) == *collected) << "prefix " << prefix;
  }
}

TEST_F(BTreeCursorTest, VisitorEndsTheWalk) {
  fill();
  auto collected = tree_.scan_live_records(file(), "t:");
  ASSERT_TRUE(collected.has_value());
  // The counts probe stops just before, at and after 50 entries, and one deep in the range.
  for (const size_t n : {size_t{1}, size_t{49}, size_t{50}, size_t{51}, size_t{700}}) {
    const auto seen = stream("t:", n);
    ASSERT_EQ(seen.size(), n);
    // An early stop must give exactly the first n entries of the collecting scan, in the same
    // order.
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), collected->begin())) << n;
  }
}

TEST_F(BTreeCursorTest, EmptyTreeAndEmptyRangeVisitNothing) {
  EXPECT_TRUE(stream("").empty());
  put("a:1", "v");
  EXPECT_TRUE(stream("b:").empty());
}

TEST_F(BTreeCursorTest, ChainLeadingBackwardsIsCorrupted) {
  fill();
  // The empty key leads to the leftmost leaf; fill gives height above one, so it has a successor.
  auto first = descend_to_leaf(file(), tree_.root_page(), "");
  ASSERT_TRUE(first.has_value());
  const uint32_t second = first->next();
  ASSERT_NE(second, 0u);
  // Pointing the second leaf back at the first makes a cycle; the walk must report Corrupted
  // rather than loop.
  patch_page(second, [&](BTreePage& page) { page.next_leaf = first->number(); });
  auto walked = for_each_live_entry(tree_, file(), "", [](std::string_view, std::string_view) { return true; });
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().kind(), DbErrorKind::Corrupted);
}

}  // namespace
}  // namespace norvane::storage::btree::testing
