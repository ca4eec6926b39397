/*
 * Checks the frame Compressor wraps around a payload and how the static decompress reads it back.
 * As the expected bytes show, a frame is an algorithm byte, then a flag byte (1 for compressed, 0
 * for stored raw), then the payload. Input under min_size, input that does not shrink, and
 * algorithm 0 are all stored raw, and stats() counts raw and compressed frames and the bytes in
 * and out.
 */
#include "storage/compression/compressor.h"

#include <gtest/gtest.h>

#include <random>

namespace norvane::storage {
namespace {

// The fixed seed gives the same bytes on every run, so the incompressible case is the same each
// time.
std::string random_bytes(size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

TEST(Compressor, ShortInputIsStoredRawAndCounted) {
  Compressor compressor({.min_size = 64, .level = 3, .algorithm = 1});
  const CompressedFrame frame = compressor.compress("0123456789");
  // 10 bytes is under min_size 64, so the header is algorithm 1 with flag 0 and the text follows
  // unchanged.
  EXPECT_EQ(frame.bytes, std::string("\x01\x00", 2) + "0123456789");
  EXPECT_EQ(compressor.stats().raw_count, 1u);
  EXPECT_EQ(compressor.stats().compressed_count, 0u);
}

TEST(Compressor, RepetitiveInputShrinksAndRoundTrips) {
  Compressor compressor;
  const std::string input(10000, 'a');
  const CompressedFrame frame = compressor.compress(input);
  EXPECT_EQ(frame.algorithm(), 1);
  EXPECT_TRUE(frame.is_compressed());
  EXPECT_LT(frame.payload().size(), input.size());
  EXPECT_EQ(Compressor::decompress(frame.bytes).value(), input);
  const CompressionStats stats = compressor.stats();
  EXPECT_EQ(stats.bytes_in, 10000u);
  // bytes_out counts the compressed payload only, not the two header bytes.
  EXPECT_EQ(stats.bytes_out, frame.payload().size());
  EXPECT_EQ(stats.compressed_count, 1u);
}

TEST(Compressor, IncompressibleInputIsStoredRaw) {
  Compressor compressor({.min_size = 0, .level = 3, .algorithm = 1});
  const std::string input = random_bytes(4096);
  const CompressedFrame frame = compressor.compress(input);
  EXPECT_FALSE(frame.is_compressed());
  EXPECT_EQ(frame.payload(), input);
  EXPECT_EQ(Compressor::decompress(frame.bytes).value(), input);
}

TEST(Compressor, AlgorithmNoneNeverCompresses) {
  Compressor compressor({.min_size = 0, .level = 3, .algorithm = 0});
  // Both the empty input and 5000 repeated bytes get the header 0,0, so each one adds to
  // raw_count.
  for (const std::string& input : {std::string(), std::string(5000, 'x')}) {
    const CompressedFrame frame = compressor.compress(input);
    EXPECT_EQ(frame.bytes, std::string("\x00\x00", 2) + input);
  }
  EXPECT_EQ(compressor.stats().raw_count, 2u);
}

TEST(Compressor, DecompressFailures) {
  struct Case {
    std::string frame;
    std::string error;
  };
  const std::string zstd_garbage_error = "Database corrupted: Decompression failed: Zstd decompress error: Unknown frame descriptor";
  // Frames under two bytes are too short. The algorithm byte is checked even when the flag is 0,
  // and flag 1 with algorithm 1 passes the payload to zstd, whose error comes back inside the
  // corruption message.
  const Case cases[] = {
      {"", "Database corrupted: Compressed data too short"},
      {std::string("\x01", 1), "Database corrupted: Compressed data too short"},
      {std::string("\x07\x00" "abc", 5), "Database corrupted: Unknown compression algorithm: 7"},
      {std::string("\x02\x01", 2), "Database corrupted: Unknown compression algorithm: 2"},
      {std::string("\x01\x01", 2) + "not zstd at all", zstd_garbage_error},
  };
  for (const auto& c : cases) {
    auto result = Compressor::decompress(c.frame);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().kind(), DbErrorKind::Corrupted);
    EXPECT_EQ(result.error().to_string(), c.error);
  }
}

// Flag 1 with algorithm 0 decodes as raw: the payload is returned as it stands.
TEST(Compressor, FlagWithoutAlgorithmReturnsPayload) {
  EXPECT_EQ(Compressor::decompress(std::string("\x00\x01" "payload", 9)).value(), "payload");
}

}  // namespace
}  // namespace norvane::storage
