/*
 * Checks a key or value length against the header's limits and returns either success or a
 * validation error whose message holds the rejected length.
 */
#include "storage/btree/entry_limits.h"

#include <string>

namespace norvane::storage::btree {

DbResult<void> check_key_size(size_t length) {
  if (length > kMaxKeyBytes) {
    return std::unexpected(DbError::validation("Key of " + std::to_string(length) + " bytes exceeds the 1024-byte limit"));
  }
  return {};
}

DbResult<void> check_value_size(uint64_t length) {
  if (length > kMaxValueBytes) {
    return std::unexpected(DbError::validation("Value size " + std::to_string(length) + " bytes exceeds 16 MB limit"));
  }
  return {};
}

}  // namespace norvane::storage::btree
