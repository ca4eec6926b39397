/*
 * Checks the zstd wrappers: round trips with a cap equal to the data size, and decompression
 * errors split into OverCap for a sound frame holding too much and Damaged for anything else.
 */
#include "util/zstd_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane::util {
namespace {

TEST(ZstdCodec, RoundTripsUpToTheCap) {
  for (const std::string& data : {std::string(), std::string("abc"), std::string(100000, 'q')}) {
    auto packed = zstd_compress(data, 3);
    ASSERT_TRUE(packed) << packed.error();
    // The cap is exactly the original size, so output equal to the cap is allowed; the empty
    // string must round-trip as well.
    auto plain = zstd_decompress(*packed, data.size());
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_EQ(*plain, data);
  }
}

TEST(ZstdCodec, RefusesOutputAboveTheCapAndBadInput) {
  const std::string data(5000, 'z');
  const std::string packed = zstd_compress(data, 3).value();
  // Only a sound frame that holds too much is OverCap: a backup reader refuses that one
  // and reads anything Damaged as plain text.
  struct Case {
    const char* name;
    std::string input;
    size_t cap;
    ZstdErrorKind kind;
  };
  // The first case caps 5000 bytes at 4999, the smallest possible overrun, and must still be
  // OverCap rather than Damaged.
  const Case cases[] = {
      {"one byte over the cap", packed, data.size() - 1, ZstdErrorKind::OverCap},
      {"far over a small cap", packed, 10, ZstdErrorKind::OverCap},
      {"not zstd", "plain bytes, no frame", 1 << 20, ZstdErrorKind::Damaged},
      {"empty", "", 1 << 20, ZstdErrorKind::Damaged},
      {"cut off", packed.substr(0, packed.size() - 3), 1 << 20, ZstdErrorKind::Damaged},
  };
  for (const Case& c : cases) {
    auto out = zstd_decompress(c.input, c.cap);
    EXPECT_FALSE(out) << c.name;
    if (!out) {
      EXPECT_EQ(out.error().kind, c.kind) << c.name;
      EXPECT_FALSE(out.error().message.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace norvane::util
