/*
 * Wraps zstd's one-shot compressor and its streaming decoder. zstd_compress sizes the output to
 * zstd's worst-case bound, then trims it to what was written. zstd_decompress feeds the whole
 * input to one decoder stream and grows the output a chunk at a time. When a cap is given, each
 * chunk is clamped to the room left under it, and a one-byte probe detects output beyond the cap
 * without allocating the excess.
 */
#include "storage/compression/zstd_codec.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

namespace norvane::storage {
namespace {

struct DStreamDeleter {
  void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
};

}  // namespace

std::expected<std::string, std::string> zstd_compress(std::string_view input, int level) {
  std::string out(ZSTD_compressBound(input.size()), '\0');
  const size_t written = ZSTD_compress(out.data(), out.size(), input.data(), input.size(), level);
  if (ZSTD_isError(written)) return std::unexpected(std::string(ZSTD_getErrorName(written)));
  out.resize(written);
  return out;
}

std::expected<std::string, std::string> zstd_decompress(std::string_view input, std::optional<size_t> max_output) {
  std::unique_ptr<ZSTD_DStream, DStreamDeleter> stream(ZSTD_createDStream());
  if (!stream) return std::unexpected(std::string("cannot allocate zstd decoder"));
  if (const size_t init = ZSTD_initDStream(stream.get()); ZSTD_isError(init)) {
    return std::unexpected(std::string(ZSTD_getErrorName(init)));
  }

  std::string out;
  const size_t chunk = ZSTD_DStreamOutSize();
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  size_t frame_hint = 0;  // 0: the decoder stands at a frame boundary
  // The output grows one chunk at a time, so a cap is enforced before memory is taken.
  for (;;) {
    const bool input_left = in.pos < in.size;
    // The loop ends only when all input is consumed and the last decoder return was 0, meaning the
    // frame ended and its output is flushed.
    if (!input_left && frame_hint == 0) break;
    const size_t used = out.size();
    size_t room = chunk;
    const bool at_cap = max_output && used >= *max_output;
    if (at_cap) {
      room = 1;  // probe: any further byte means the cap is exceeded
    } else if (max_output) {
      // With a cap of 100 and 90 bytes already out, room shrinks to 10 even if the chunk is
      // larger.
      room = std::min(room, *max_output - used);
    }
    out.resize(used + room);
    ZSTD_outBuffer buf{out.data() + used, room, 0};
    const size_t result = ZSTD_decompressStream(stream.get(), &buf, &in);
    out.resize(used + buf.pos);
    if (ZSTD_isError(result)) return std::unexpected(std::string(ZSTD_getErrorName(result)));
    if (at_cap && buf.pos > 0) {
      return std::unexpected("decompressed size exceeds " + std::to_string(*max_output) + " bytes");
    }
    // With no input left, a call that produces nothing but still expects more means the last frame
    // was cut off. Without this test the loop would repeat the same call forever.
    if (!input_left && buf.pos == 0 && result != 0) return std::unexpected(std::string("incomplete zstd frame"));
    frame_hint = result;
  }
  return out;
}

}  // namespace norvane::storage
