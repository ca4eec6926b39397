#include "util/crc32.h"

#include <zlib.h>

namespace norvane::util {

uint32_t crc32(std::span<const uint8_t> data, uint32_t seed) {
  // zlib's crc32 works in chunks of uInt; feed large inputs piecewise.
  uLong crc = seed;
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const uInt chunk = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
    crc = ::crc32(crc, p, chunk);
    p += chunk;
    left -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace norvane::util
