// The page and log checksum must stay zlib's CRC-32: files written before the hardware
// routine was used hold zlib's values.
#include <zlib.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "util/crc32.h"

namespace norvane::util {
namespace {

uint32_t zlib_crc(const std::string& bytes, uint32_t seed = 0) {
  return static_cast<uint32_t>(
      ::crc32(seed, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::span<const uint8_t> as_bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Crc32, AgreesWithZlib) {
  std::mt19937 rng(5);
  auto random_bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one byte", "a"},
      {"check string", "123456789"},
      {"odd length", random_bytes(13)},
      {"page body", random_bytes(4080)},
      {"zero page body", std::string(4080, '\0')},
      {"all ones", std::string(4096, '\xff')},
      {"large", random_bytes(1 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crc32(as_bytes(c.bytes)), zlib_crc(c.bytes));
    // A running checksum continues across pieces exactly as zlib's does.
    const size_t half = c.bytes.size() / 2;
    const uint32_t first = crc32(as_bytes(c.bytes).first(half));
    EXPECT_EQ(crc32(as_bytes(c.bytes).subspan(half), first), zlib_crc(c.bytes));
    EXPECT_EQ(crc32(as_bytes(c.bytes), 0xdeadbeef), zlib_crc(c.bytes, 0xdeadbeef));
  }
  EXPECT_EQ(crc32(as_bytes("123456789")), 0xCBF43926u);
}

}  // namespace
}  // namespace norvane::util
