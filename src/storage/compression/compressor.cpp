/*
 * Wraps values in a frame of two header bytes, the configured algorithm and a flag for a
 * compressed payload, followed by the payload. compress tries zstd only for algorithm 1 and inputs
 * of at least min_size, and keeps the result only when it is strictly smaller; otherwise the input
 * is stored raw with flag 0. Each call adds to the byte and frame counters under stats_lock_,
 * which stats() reads under a shared lock. decompress trusts the header to pick between returning
 * the payload as it is and inflating it.
 */
#include "storage/compression/compressor.h"

#include <limits>
#include <mutex>

#include "util/zstd_codec.h"

namespace norvane::storage {

CompressedFrame Compressor::compress(std::string_view input) {
  std::string payload;
  bool shrunk = false;
  if (config_.algorithm == 1 && input.size() >= config_.min_size) {
    if (auto packed = util::zstd_compress(input, config_.level); packed && packed->size() < input.size()) {
      payload = std::move(*packed);
      shrunk = true;
    }
  }
  const size_t payload_size = shrunk ? payload.size() : input.size();
  {
    std::unique_lock lock(stats_lock_);
    stats_.bytes_in += input.size();
    stats_.bytes_out += payload_size;
    if (shrunk) {
      ++stats_.compressed_count;
    } else {
      ++stats_.raw_count;
    }
  }
  CompressedFrame frame;
  frame.bytes.reserve(2 + payload_size);
  frame.bytes.push_back(static_cast<char>(config_.algorithm));
  frame.bytes.push_back(shrunk ? 1 : 0);
  // The frame of a raw input is 2 + input.size() bytes, which is what the reserve above allows
  // for.
  frame.bytes.append(shrunk ? std::string_view(payload) : input);
  return frame;
}

DbResult<std::string> Compressor::decompress(std::string_view frame) {
  if (frame.size() < 2) return std::unexpected(DbError::corrupted("Compressed data too short"));
  const auto algorithm = static_cast<uint8_t>(frame[0]);
  // Only algorithms 0 and 1 are known; any other byte means the frame is damaged.
  if (algorithm >= 2) {
    return std::unexpected(DbError::corrupted("Unknown compression algorithm: " + std::to_string(algorithm)));
  }
  const std::string_view payload = frame.substr(2);
  // A zero flag or algorithm 0 means the payload was stored raw, so it is returned without zstd.
  if (frame[1] == 0 || algorithm == 0) return std::string(payload);
  // Frames come from this compressor, so the output is not capped; a frame whose header
  // claims more than can be allocated still fails as a damaged frame, not a crash.
  std::expected<std::string, util::ZstdError> plain;
  try {
    plain = util::zstd_decompress(payload, std::numeric_limits<size_t>::max() / 2);
  } catch (const std::exception& e) {
    plain = std::unexpected(util::ZstdError{util::ZstdErrorKind::Damaged, e.what()});
  }
  if (!plain) {
    return std::unexpected(DbError::corrupted("Decompression failed: Zstd decompress error: " + plain.error().message));
  }
  return std::move(*plain);
}

CompressionStats Compressor::stats() const {
  std::shared_lock lock(stats_lock_);
  return stats_;
}

}  // namespace norvane::storage
