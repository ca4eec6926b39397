#include "util/zstd_codec.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace norvane::util {
namespace {

struct DctxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

std::unexpected<ZstdError> damaged(const char* text) { return std::unexpected(ZstdError{ZstdErrorKind::Damaged, text}); }

std::unexpected<ZstdError> over_cap() {
  return std::unexpected(ZstdError{ZstdErrorKind::OverCap, ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall)});
}

}  // namespace

std::expected<std::string, std::string> zstd_compress(std::string_view data, int level) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) return std::unexpected(std::string(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

std::expected<std::string, ZstdError> zstd_decompress(std::string_view data, size_t max_output) {
  std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return damaged("Allocation error : not enough memory");
  // The frame header's size claim only guides the first allocation, never beyond the cap.
  const unsigned long long claimed = ZSTD_getFrameContentSize(data.data(), data.size());
  if (claimed == ZSTD_CONTENTSIZE_ERROR) {
    return damaged(ZSTD_getErrorString(ZSTD_error_prefix_unknown));
  }
  // One byte past the cap tells "exactly the cap" from "more than the cap".
  const size_t limit = max_output == SIZE_MAX ? SIZE_MAX : max_output + 1;
  // A crafted frame may claim any size: the claim sizes the first buffer only up to 16 MiB.
  constexpr unsigned long long kMaxFirstBuffer = 16ULL << 20;
  size_t initial = ZSTD_DStreamOutSize();
  if (claimed != ZSTD_CONTENTSIZE_UNKNOWN) {
    initial = static_cast<size_t>(std::min<unsigned long long>(claimed, kMaxFirstBuffer) + 1);
  }
  std::string out(std::min(initial, limit), '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t produced = 0;
  size_t last = 1;
  while (true) {
    if (produced == out.size()) {
      if (out.size() > max_output) return over_cap();
      out.resize(out.size() > limit / 2 ? limit : std::min(out.size() * 2, limit));
    }
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) return damaged(ZSTD_getErrorName(last));
    produced = o.pos;
    if (produced > max_output) return over_cap();
    if (in.pos == in.size && produced < out.size()) break;  // all input taken, output not full
  }
  if (last != 0) {
    return damaged(ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
  }
  out.resize(produced);
  return out;
}

}  // namespace norvane::util
