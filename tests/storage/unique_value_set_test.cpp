#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/constraints/unique_value_set.h"
#include "util/binary_codec.h"

namespace norvane::storage {
namespace {

// The texts an encoding holds, in its order.
std::vector<std::string> decode(const std::string& bytes) {
  util::BinaryReader in(bytes);
  std::vector<std::string> texts;
  const uint64_t count = in.count().value();
  for (uint64_t i = 0; i < count; ++i) texts.push_back(in.text().value());
  EXPECT_EQ(in.remaining(), 0u);
  return texts;
}

TEST(UniqueValueSet, EncodesItsTextsInTheOrderTheyWereAdded) {
  const std::string_view texts[] = {"b", "", std::string_view("a\0c", 3)};
  UniqueValueSet set{texts[0], texts[1], texts[2]};
  std::string bytes = "prefix";
  set.encode_into(bytes);
  std::string expected = "prefix";
  util::BinaryWriter writer(expected);
  writer.count(3);
  for (std::string_view text : texts) writer.text(text);
  EXPECT_EQ(bytes, expected);
}

// Random inserts and removals against a plain set: membership, size, the encoding (across
// the removed texts left in place and the packing that drops them) and equality.
TEST(UniqueValueSet, AgreesWithAPlainSetThroughGrowthRemovalsAndPacking) {
  std::mt19937_64 rng(41);
  UniqueValueSet set;
  std::set<std::string> model;
  auto text = [&] {
    const uint64_t n = rng() % 3000;
    return n % 7 == 0 ? std::string(40 + n % 50, static_cast<char>('a' + n % 26)) : std::string("v").append(std::to_string(n));
  };
  for (int step = 0; step < 40000; ++step) {
    const std::string t = text();
    // Removals outweigh insertions in the middle third, so the set shrinks and packs.
    const bool removing = step / 13333 == 1 ? rng() % 4 != 0 : rng() % 3 == 0;
    if (removing) {
      ASSERT_EQ(set.erase(t), model.erase(t) == 1) << step;
    } else {
      ASSERT_EQ(set.insert(t), model.insert(t).second) << step;
    }
    ASSERT_EQ(set.size(), model.size());
    if (step % 997 == 0) {
      const std::string probe = text();
      EXPECT_EQ(set.contains(probe), model.contains(probe));
      std::string bytes;
      set.encode_into(bytes);
      const auto texts = decode(bytes);
      ASSERT_EQ(std::set<std::string>(texts.begin(), texts.end()), model) << step;
      ASSERT_EQ(texts.size(), model.size()) << "no text twice";
      ASSERT_EQ(set.sorted(), std::vector<std::string>(model.begin(), model.end()));
      UniqueValueSet copy;
      for (const auto& t2 : model) copy.insert(t2);
      EXPECT_TRUE(copy == set);
      if (!model.empty()) {
        copy.erase(*model.begin());
        EXPECT_FALSE(copy == set);
      }
    }
  }
}

}  // namespace
}  // namespace norvane::storage
