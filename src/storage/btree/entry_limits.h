// The largest key and value the tree stores, and the checks every write path uses before
// it writes anything. A key must leave an internal node room for its neighbours; a value
// longer than one page goes to a chain of overflow pages, up to 16 MiB.
#pragma once
#include <cstddef>
#include <cstdint>

#include "storage/db_error.h"

namespace norvane::storage::btree {

inline constexpr size_t kMaxKeyBytes = 1024;
inline constexpr uint64_t kMaxValueBytes = 16'777'216;

// "Key of {} bytes exceeds the 1024-byte limit" above kMaxKeyBytes.
DbResult<void> check_key_size(size_t length);
// "Value size {} bytes exceeds 16 MB limit" above kMaxValueBytes.
DbResult<void> check_value_size(uint64_t length);

}  // namespace norvane::storage::btree
