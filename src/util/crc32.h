// CRC-32 (IEEE 802.3, reflected) over pages and log records.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace norvane::util {

// Checksum of `data`; `seed` continues a running checksum (0 starts one).
uint32_t crc32(std::span<const uint8_t> data, uint32_t seed = 0);

}  // namespace norvane::util
