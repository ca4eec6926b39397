// The value compressor: turns a byte string into a CompressedFrame (zstd when that makes
// it shorter, the input itself otherwise) and back, counting what it did.
//
// Frame layout: byte 0 the algorithm of the compressing configuration (0 none, 1 zstd),
// byte 1 the compressed flag (1 when the payload is zstd output), then the payload.
// Owners hold a Compressor through a shared_ptr so several stores can share one; compress
// may run on several threads at once, decompress takes no lock.
#pragma once
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "storage/db_error.h"

namespace norvane::storage {

struct CompressionConfig {
  uint64_t min_size = 64;  // shorter inputs are stored as they are
  int32_t level = 3;       // zstd level
  uint8_t algorithm = 1;   // 0 none, 1 zstd
};

struct CompressionStats {
  uint64_t bytes_in = 0;          // input bytes of all compress calls
  uint64_t bytes_out = 0;         // payload bytes produced
  uint64_t compressed_count = 0;  // calls whose payload is zstd output
  uint64_t raw_count = 0;         // calls that stored the input unchanged
};

// The stored form of a value: at least two bytes (algorithm, flag) and the payload.
struct CompressedFrame {
  std::string bytes;

  uint8_t algorithm() const { return static_cast<uint8_t>(bytes[0]); }
  bool is_compressed() const { return bytes[1] != 0; }
  std::string_view payload() const { return std::string_view(bytes).substr(2); }
};

class Compressor {
 public:
  explicit Compressor(CompressionConfig config = {}) : config_(config) {}

  // Never fails: a zstd failure, or output that is not strictly shorter, stores the input.
  CompressedFrame compress(std::string_view input);
  // The bytes a frame holds, or DbError::Corrupted ("Compressed data too short",
  // "Unknown compression algorithm: {}", "Decompression failed: Zstd decompress error: {}").
  static DbResult<std::string> decompress(std::string_view frame);

  const CompressionConfig& config() const { return config_; }
  CompressionStats stats() const;

 private:
  CompressionConfig config_;
  mutable std::shared_mutex stats_lock_;
  CompressionStats stats_;
};

}  // namespace norvane::storage
