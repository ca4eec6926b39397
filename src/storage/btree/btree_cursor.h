// Streaming read of a key range: the newest live entry of every key that starts with a
// prefix, handed to a visitor in key order while the leaves are walked, each leaf once.
// Nothing is collected first; the visitor may stop the walk.
#pragma once
#include <functional>
#include <string_view>

#include "io/mmap_file.h"
#include "storage/btree/paged_btree.h"
#include "storage/db_error.h"

namespace norvane::storage::btree {

// Called with a key and its value; the views are valid only during the call. Returning
// false ends the walk (the walk then succeeds).
using LiveEntryVisitor = std::function<bool(std::string_view key, std::string_view value)>;

// Tombstones are left out. While a repair is pending (the internal levels may not know
// every leaf yet) the range is read whole and sorted first, as the collecting scan does;
// otherwise a chain whose keys go backwards is Corrupted.
DbResult<void> for_each_live_entry(const PagedBTree& tree, const io::MmapFile& file, std::string_view prefix,
                                   const LiveEntryVisitor& visit);

}  // namespace norvane::storage::btree
