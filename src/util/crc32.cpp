#include "util/crc32.h"

#include <isa-l/crc.h>

namespace norvane::util {

uint32_t crc32(std::span<const uint8_t> data, uint32_t seed) {
  // The hardware routine takes a 64-bit length, so any input goes in one call; it is the
  // reflected CRC-32 of zlib and gzip, chained through its seed the same way.
  return ::crc32_gzip_refl(seed, data.data(), data.size());
}

}  // namespace norvane::util
