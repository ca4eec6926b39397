// The unit of the database file: page N is the 4096 bytes from N × 4096. The page file,
// its cache, the B-tree's page layout and the header page all count in it; a file whose
// length is not a whole number of pages is not a database file.
#pragma once
#include <cstdint>

namespace norvane::io {

inline constexpr uint32_t kPageSize = 4096;

// `bytes` rounded up to a whole number of pages.
constexpr uint64_t whole_pages(uint64_t bytes) { return (bytes + kPageSize - 1) / kPageSize * kPageSize; }

}  // namespace norvane::io
