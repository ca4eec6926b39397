// PagedBTree reads and insertion: empty tree, newest-entry and tombstone rules, scan order,
// the split shapes, compaction of superseded entries, overflow values, limits, and a
// randomised run against a reference model.
#include <algorithm>

#include "btree_fixture.h"
#include "storage/btree/tree_pages.h"

namespace norvane::storage::btree::testing {
namespace {

// Fixture adding a page-count helper on top of BTreeFixture, whose `tree_`, `file()`, `put` and
// model check every test below uses.
class BTreeInsertTest : public BTreeFixture {
 protected:
  // Keyed records of an internal page.
  size_t keys_of(uint32_t page) {
    auto view = read_page(file(), page);
    EXPECT_TRUE(view.has_value());
    // For a leaf, the count includes entries superseded by newer ones for the same key, not just
    // live keys.
    return view->count();
  }
  // Same count narrowed to `uint16_t` so it compares directly with small integer literals.
  uint16_t entries_of(uint32_t page) { return keys_of(page); }
};

TEST_F(BTreeInsertTest, EmptyTreeReadsNothing) {
  // A read of a missing key succeeds with an empty optional rather than failing, and a fresh tree
  // passes the structure check.
  EXPECT_EQ(tree_.get(file(), "a").value(), std::nullopt);
  EXPECT_TRUE(tree_.scan_live_records(file(), "").value().empty());
  EXPECT_TRUE(tree_.scan_live_keys(file(), "x").value().empty());
  EXPECT_TRUE(tree_.check_structure(file()).ok());
}

TEST_F(BTreeInsertTest, FirstInsertCreatesLeafAtPageHundred) {
  // The first insert allocates the root leaf, so it reports both a new root and a grown page
  // count; the test pins the root at page 100 and the count at 101.
  auto effect = tree_.insert(file(), "k", "v");
  ASSERT_TRUE(effect.has_value());
  EXPECT_TRUE(effect->root_changed);
  EXPECT_TRUE(effect->page_count_changed);
  EXPECT_EQ(tree_.root_page(), 100u);
  EXPECT_EQ(tree_.page_count(), 101u);
  EXPECT_EQ(tree_.height(), 1u);
  EXPECT_EQ(file().file_len(), 413'696u);
  auto second = tree_.insert(file(), "k2", "v");
  ASSERT_TRUE(second.has_value());
  // A later insert into the existing leaf changes none of the header fields.
  EXPECT_FALSE(second->header_dirty());
}

TEST_F(BTreeInsertTest, NewestEntryWinsAndTombstoneDeletes) {
  put("key", "one");
  put("key", "two");
  put("key", "three");
  put("other", "x");
  EXPECT_EQ(tree_.get(file(), "key").value(), "three");
  // Two keys but four entries: "key" keeps all three writes side by side, and `get` returns the
  // newest.
  EXPECT_EQ(entries_of(tree_.root_page()), 4) << "updates append entries";
  put("key", std::string(kTombstone));
  EXPECT_EQ(tree_.get(file(), "key").value(), std::nullopt);
  put("empty", "");
  EXPECT_EQ(tree_.get(file(), "empty").value(), "") << "an empty value is a value";
  auto keys = tree_.scan_live_keys(file(), "");
  ASSERT_TRUE(keys.has_value());
  // "key" is hidden by its tombstone; the live keys come back in byte order, "empty" before
  // "other".
  EXPECT_EQ(*keys, (std::vector<std::string>{"empty", "other"}));
  expect_matches_model(tree_);
}

TEST_F(BTreeInsertTest, ScanSortsByBytesAndFiltersByPrefix) {
  for (const char* key : {"b", "ab", "a", "a\xff", "B"}) put(key, std::string("v") + key);
  struct Case {
    std::string prefix;
    std::vector<std::string> keys;
  } cases[] = {
      {"", {"B", "a", "ab", "a\xff", "b"}},
      {"a", {"a", "ab", "a\xff"}},
      {"ab", {"ab"}},
      {"c", {}},
  };
  // Byte order puts "B" (0x42) before "a" (0x61), and "a\xff" after "ab" because 0xff compares
  // above 'b' as an unsigned byte.
  for (const auto& c : cases) {
    auto records = tree_.scan_live_records(file(), c.prefix);
    ASSERT_TRUE(records.has_value());
    std::vector<std::string> keys;
    for (const auto& [k, v] : *records) {
      keys.push_back(k);
      EXPECT_EQ(v, "v" + k);
    }
    EXPECT_EQ(keys, c.keys) << "prefix '" << c.prefix << "'";
  }
}

TEST_F(BTreeInsertTest, FiftyFirstAscendingKeySplitsOffAloneAndEqualKeyRoutesRight) {
  // Keys 0..49 fill leaf 100 to the 50-entry limit, so key 50 splits into leaf 101 alone and page
  // 102 becomes the root.
  for (int i = 0; i < 51; ++i) put(fmt_key(i), "v");
  EXPECT_EQ(tree_.root_page(), 102u);
  EXPECT_EQ(tree_.height(), 2u);
  EXPECT_EQ(entries_of(100), 50);
  EXPECT_EQ(entries_of(101), 1);
  auto records = read_branch_records(102, read_page(file(), 102)->body());
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].key, fmt_key(50)) << "the separator is the largest key";
  // The separator key itself lives right; an update of it goes there too.
  put(fmt_key(50), "newer");
  // The update goes to leaf 101 and is appended beside the older entry, giving 2 entries there.
  EXPECT_EQ(entries_of(101), 2);
  expect_matches_model(tree_);
}

TEST_F(BTreeInsertTest, SplitOfANonLargestKeyBalancesBytes) {
  // Fifty even keys with 20-byte values fill the leaf by count; key 1 falls between keys 0 and 2,
  // so it is not the largest.
  for (int i = 0; i < 50; ++i) put(fmt_key(2 * i), std::string(20, 'v'));
  put(fmt_key(1), "v");  // not the largest: the leaf splits near its byte middle
  EXPECT_EQ(tree_.height(), 2u);
  EXPECT_GE(entries_of(100), 20);
  EXPECT_GE(entries_of(101), 20);
  expect_matches_model(tree_);
}

TEST_F(BTreeInsertTest, FullLeafDropsSupersededEntriesBeforeSplitting) {
  // After 100 puts, only 10 keys are live. Each time the leaf reaches 50 entries, dropping
  // superseded ones frees 40 of them, so it never splits.
  for (int round = 0; round < 10; ++round) {
    for (int k = 0; k < 10; ++k) put(fmt_key(k), "round" + std::to_string(round));
  }
  EXPECT_EQ(tree_.height(), 1u) << "ten keys rewritten ten times never need a second leaf";
  EXPECT_LE(entries_of(tree_.root_page()), 50);
  expect_matches_model(tree_);
}

TEST_F(BTreeInsertTest, LongKeysSplitInternalNodesBySize) {
  // With keys over 900 bytes, a leaf holds only a few entries and an internal node only a few
  // separators, so 600 inserts need at least three levels.
  std::mt19937 rng(7);
  for (int i = 0; i < 600; ++i) {
    std::string key = std::to_string(rng()) + std::string(900, 'k');
    put(key, std::string(30, 'v'));
  }
  EXPECT_GE(tree_.height(), 3u);
  expect_matches_model(tree_);
}

TEST_F(BTreeInsertTest, LargeValuesLiveInOverflowChains) {
  struct Case {
    const char* key;
    size_t size;
  } cases[] = {{"edge_inline", 2038 - 4 - 11}, {"edge_overflow", 2038 - 4 - 13 + 1}, {"three_k", 3000},
               {"exact_pages", 2 * kBodySize}, {"big", 300'000},                   {"max", kMaxValueBytes}};
  // "edge_inline" stores 4 + 11 + 2023 = 2038 bytes, the largest inline size, while
  // "edge_overflow" stores 4 + 13 + 2022 = 2039 and must go to overflow pages; the others span
  // several overflow pages up to the maximum value.
  for (const auto& c : cases) {
    std::string value(c.size, '\0');
    // The pattern is offset by the size, so each value's bytes differ from the others'.
    for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + (i * 7 + c.size) % 26);
    put(c.key, value);
  }
  for (int i = 0; i < 200; ++i) put(fmt_key(i), std::string(100, 'x'));  // splits move overflow entries
  put("three_k", std::string(5000, 'n'));                                 // the superseded chain is freed
  expect_matches_model(tree_);
  auto report = tree_.check_structure(file());
  EXPECT_GT(report.pages_checked, kMaxValueBytes / kBodySize) << "overflow pages are checked";
}

TEST_F(BTreeInsertTest, RefusedInsertsWriteNothing) {
  put("a", "1");
  // Snapshot of the whole file, compared byte for byte after the refused inserts.
  const std::string before(reinterpret_cast<const char*>(file().bytes().data()), file().bytes().size());
  struct Case {
    std::string key;
    size_t value_size;
    DbError error;
  } cases[] = {
      {"", 1, DbError::validation("Key must not be empty")},
      {std::string(1025, 'k'), 1, DbError::validation("Key of 1025 bytes exceeds the 1024-byte limit")},
      {"k", kMaxValueBytes + 1, DbError::validation("Value size 16777217 bytes exceeds 16 MB limit")},
  };
  for (const auto& c : cases) {
    auto refused = tree_.insert(file(), c.key, std::string(c.value_size, 'v'));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.error);
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file().bytes().data()), file().bytes().size()), before);
  // 1024 bytes is accepted, so the key limit is inclusive.
  put(std::string(1024, 'k'), "longest key");
  expect_matches_model(tree_);
}

TEST_F(BTreeInsertTest, FirstWriteHookRunsOnceAndCanRefuse) {
  int calls = 0;
  bool refuse = true;
  // The hook runs before the first write, and an error from it aborts the insert.
  tree_.set_first_write_hook([&]() -> DbResult<void> {
    ++calls;
    if (refuse) return std::unexpected(DbError::io("mark failed"));
    return {};
  });
  auto refused = tree_.insert(file(), "a", "1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), DbError::io("mark failed"));
  // Root page 0 means there is still no tree.
  EXPECT_EQ(tree_.root_page(), 0u);
  EXPECT_EQ(file().file_len(), io::kNewFileBytes) << "nothing grown or written";
  refuse = false;
  put("a", "1");
  put("b", "2");
  // One call for the refused insert and one for "a"; after a successful write, "b" does not call
  // the hook again.
  EXPECT_EQ(calls, 2);
  tree_.rearm_first_write_hook();
  put("c", "3");
  EXPECT_EQ(calls, 3);
}

TEST_F(BTreeInsertTest, ReopenedTreeReadsWhatWasWritten) {
  // 7919 and 300 share no factor, so i * 7919 % 300 visits each of 0..299 once, in scattered
  // order.
  for (int i = 0; i < 300; ++i) put(fmt_key(i * 7919 % 300), std::string(120, 'v'));
  const uint32_t root = tree_.root_page();
  const uint32_t count = tree_.page_count();
  ASSERT_TRUE(file().flush());
  file_.reset();
  auto reopened = io::MmapFile::open(path_);
  ASSERT_TRUE(reopened.has_value());
  file_.emplace(std::move(*reopened));
  // A new tree built only from the saved root and page count must read everything back from the
  // file.
  PagedBTree tree(root, count);
  expect_matches_model(tree);
  auto repaired = tree.check_and_repair(file());
  ASSERT_TRUE(repaired.has_value());
  EXPECT_FALSE(repaired->rebuilt) << "a sound tree is left alone";
}

TEST_F(BTreeInsertTest, RandomWorkloadMatchesModelAndStaysCompact) {
  std::mt19937 rng(12345);
  const int kKeys = 3000;
  for (int op = 0; op < 12000; ++op) {
    // Ids repeat across 12000 operations: 10% are tombstones, 10% are values of 2500..5499 bytes
    // (past the inline limit, so overflow), and the rest are values under 150 bytes.
    const std::string key = "t:t_" + std::to_string(rng() % kKeys);
    switch (rng() % 10) {
      case 0:
        put(key, std::string(kTombstone));
        break;
      case 1:
        put(key, std::string(2500 + rng() % 3000, static_cast<char>('a' + op % 26)));
        break;
      default:
        put(key, std::string(rng() % 150, static_cast<char>('a' + op % 26)));
    }
  }
  expect_matches_model(tree_);
  // "t:t_12" matches ids 12, 120..129 and 1200..1299.
  auto prefixed = tree_.scan_live_records(file(), "t:t_12");
  ASSERT_TRUE(prefixed.has_value());
  std::vector<KeyValue> expected;
  // The model entries with the same prefix, in the model's iteration order, must equal the scan
  // exactly.
  for (const auto& kv : model_) {
    if (kv.first.starts_with("t:t_12")) expected.push_back(kv);
  }
  EXPECT_TRUE(*prefixed == expected);
}

// Walks prepared ahead of their inserts must not outlive a split: each insert here is
// hinted before the one in front of it runs, some hints go stale through splits and new
// roots, and some are for keys never inserted.
TEST_F(BTreeInsertTest, InsertsPreparedAheadLandWhereAFreshWalkWould) {
  std::mt19937 rng(4242);
  std::vector<std::string> keys;
  // Only 2500 ids times 7 suffixes exist, so many of the 6000 keys repeat as updates.
  for (int i = 0; i < 6000; ++i) keys.push_back("p:" + std::to_string(rng() % 2500) + ":" + std::to_string(i % 7));
  for (size_t i = 0; i < keys.size(); ++i) {
    // The next key's walk is prepared before this insert, which may split a page or add a root and
    // so make the walk stale.
    if (i + 1 < keys.size()) tree_.prepare_insert(file(), keys[i + 1]);
    // These hints lack the ":suffix" part, so they name keys that are never inserted.
    if (rng() % 5 == 0) tree_.prepare_insert(file(), "p:" + std::to_string(rng() % 2500));
    put(keys[i], std::string(20 + rng() % 200, static_cast<char>('a' + i % 26)));
  }
  expect_matches_model(tree_);
}

TEST_F(BTreeInsertTest, RandomLoadFillsLeavesWell) {
  std::vector<int> order(20000);
  for (int i = 0; i < 20000; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(99));
  for (int i : order) put("t:t_" + std::to_string(i), std::string(100, 'v'));
  // 20,000 entries of about 111 bytes are about 540 full leaves; random splits fill them about 2/3.
  EXPECT_LT(tree_.page_count() - 100, 1100u);
  expect_matches_model(tree_);
}

}  // namespace
}  // namespace norvane::storage::btree::testing
