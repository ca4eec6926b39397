#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/constraints/unique_value_set.h"
#include "util/binary_codec.h"

namespace norvane::storage {
namespace {

// The texts a block row holds, in its order.
std::vector<std::string> decode(const std::string& bytes) {
  util::BinaryReader in(bytes);
  std::vector<std::string> texts;
  while (in.remaining() != 0) texts.push_back(in.text().value());
  return texts;
}

// The rows a set's changed blocks would leave, applied to `rows` (an empty block clears its row).
void store(UniqueValueSet& set, std::map<uint32_t, std::string>& rows) {
  for (auto& block : set.changed_blocks()) {
    if (block.bytes.empty()) {
      rows.erase(block.block);
    } else {
      rows[block.block] = std::move(block.bytes);
    }
  }
  set.blocks_stored();
}

// A set read back from its rows, as an open reads them.
UniqueValueSet load(const std::map<uint32_t, std::string>& rows) {
  UniqueValueSet set;
  for (const auto& [block, bytes] : rows) EXPECT_TRUE(set.load_block(block, bytes));
  return set;
}

TEST(UniqueValueSet, ABlockHoldsItsTextsInTheOrderTheyWereAdded) {
  const std::string_view texts[] = {"b", "", std::string_view("a\0c", 3)};
  UniqueValueSet set{texts[0], texts[1], texts[2]};
  const auto blocks = set.changed_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  std::string expected;
  util::BinaryWriter writer(expected);
  for (std::string_view text : texts) writer.text(text);
  EXPECT_EQ(blocks[0].bytes, expected);
}

// Random inserts and removals against a plain set, stored after every few steps: membership,
// size, the rows (across the removed texts left in place and the packing that drops them,
// and blocks emptied), each step changing one block, and the set read back from its rows.
TEST(UniqueValueSet, AgreesWithAPlainSetThroughGrowthRemovalsPackingAndItsRows) {
  std::mt19937_64 rng(41);
  UniqueValueSet set;
  std::set<std::string> model;
  std::map<uint32_t, std::string> rows;
  auto text = [&] {
    const uint64_t n = rng() % 3000;
    if (n % 97 == 0) return std::string(UniqueValueSet::kBlockBytes + n, 'L');  // a block of its own
    return n % 7 == 0 ? std::string(40 + n % 50, static_cast<char>('a' + n % 26)) : std::string("v").append(std::to_string(n));
  };
  for (int step = 0; step < 40000; ++step) {
    const std::string t = text();
    // Removals outweigh insertions in the middle third, so the set shrinks and packs.
    const bool removing = step / 13333 == 1 ? rng() % 4 != 0 : rng() % 3 == 0;
    const bool changed = removing ? set.erase(t) : set.insert(t);
    ASSERT_EQ(changed, removing ? model.erase(t) == 1 : model.insert(t).second) << step;
    ASSERT_EQ(set.size(), model.size());
    ASSERT_EQ(set.changed_blocks().size(), changed ? 1u : 0u) << "one block per change, step " << step;
    store(set, rows);
    if (step % 997 == 0) {
      const std::string probe = text();
      EXPECT_EQ(set.contains(probe), model.contains(probe));
      std::vector<std::string> stored;
      for (const auto& [block, bytes] : rows) {
        const auto texts = decode(bytes);
        ASSERT_FALSE(texts.empty()) << "an empty block keeps no row";
        size_t row_bytes = 0;
        for (const auto& t2 : texts) row_bytes += 8 + t2.size();
        EXPECT_TRUE(texts.size() == 1 || row_bytes <= UniqueValueSet::kBlockBytes) << "block " << block;
        stored.insert(stored.end(), texts.begin(), texts.end());
      }
      ASSERT_EQ(std::set<std::string>(stored.begin(), stored.end()), model) << step;
      ASSERT_EQ(stored.size(), model.size()) << "no text twice";
      ASSERT_EQ(set.sorted(), std::vector<std::string>(model.begin(), model.end()));
      UniqueValueSet copy = load(rows);
      EXPECT_TRUE(copy == set);
      EXPECT_FALSE(copy.has_changed_blocks());
      if (!model.empty()) {
        copy.erase(*model.begin());
        EXPECT_FALSE(copy == set);
      }
    }
  }
}

TEST(UniqueValueSet, LoadingABlockTakesWellFormedRowsInOrderAndDropsATextHeldTwice) {
  std::string one, two;
  util::BinaryWriter(one).text("a");
  util::BinaryWriter w2(two);
  w2.text("b");
  w2.text("a");
  UniqueValueSet set;
  ASSERT_TRUE(set.load_block(3, one));
  ASSERT_TRUE(set.load_block(7, two));
  EXPECT_EQ(set.size(), 2u);
  // The second "a" is dropped, and its block is stored again without it.
  const auto changed = set.changed_blocks();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].block, 7u);
  EXPECT_EQ(decode(changed[0].bytes), std::vector<std::string>{"b"});
  // A new text goes to the newest block.
  set.blocks_stored();
  ASSERT_TRUE(set.insert("c"));
  ASSERT_EQ(set.changed_blocks().size(), 1u);
  EXPECT_EQ(set.changed_blocks()[0].block, 7u);

  const std::string cut = one.substr(0, one.size() - 1);
  const struct {
    const char* name;
    uint32_t block;
    std::string bytes;
  } refused[] = {{"a number not above the last", 7, one},
                 {"a text past the end", 8, cut},
                 {"a length cut short", 8, std::string(5, '\0')},
                 {"no number after it", UINT32_MAX, one}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(set.load_block(c.block, c.bytes));
    EXPECT_EQ(set.size(), 3u);
  }
}

}  // namespace
}  // namespace norvane::storage
