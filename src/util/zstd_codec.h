// zstd compression of whole buffers, with decompression capped at a caller-given output
// size so that a damaged or hostile frame can never make us allocate without bound.
// Failures carry zstd's own error names.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace norvane::util {

// One zstd frame holding `data`, compressed at `level`.
std::expected<std::string, std::string> zstd_compress(std::string_view data, int level);

// Why decompression failed: `OverCap` when the content is longer than the caller's cap
// (the frame itself may be fine), `Damaged` for anything else (not zstd, cut off, no
// memory). `message` is zstd's text for it.
enum class ZstdErrorKind { Damaged, OverCap };
struct ZstdError {
  ZstdErrorKind kind = ZstdErrorKind::Damaged;
  std::string message;
};

// The content of the zstd frame(s) in `data`. Fails when the input is not zstd, is cut
// off, or would decompress to more than `max_output` bytes (nothing beyond the cap is
// ever allocated).
std::expected<std::string, ZstdError> zstd_decompress(std::string_view data, size_t max_output);

}  // namespace norvane::util
