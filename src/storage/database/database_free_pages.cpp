// The tree's free set across opens: stored by every flush in which it changed, read back
// at open (free_page_rows.h).
#include <array>

#include "storage/database/database.h"
#include "storage/database/free_page_rows.h"
#include "storage/database/record_key.h"
#include "util/assert.h"
#include "util/events.h"

namespace norvane::storage {

using btree::FreePages;

DbResult<void> Database::store_free_pages() {
  FreePages& free = btree_.free_pages();
  const std::vector<uint32_t> blocks = free.changed_blocks();
  if (blocks.empty()) return {};
  // Encoded first, then written: the writes take their pages at the end of the file (a
  // split's new leaf, say) and free none (the rows are short, their values inline), so the
  // rows list exactly what the state this flush leaves does not reach. A block that never
  // listed a page stays without a row.
  WriteSet rows;
  for (const uint32_t block : blocks) {
    free.mark_stored(block);
    const bool empty = free.block_is_empty(block);
    if (empty && !stored_free_blocks_.contains(block)) continue;
    std::string value;
    if (!empty) {
      std::array<uint8_t, FreePages::kBlockBytes> bits;
      free.copy_block(block, bits);
      value = encode_free_pages_row(bits);
    }
    rows.add_unlogged(record_key(kMetadataTable, free_pages_row_id(block)), rows.keep(std::move(value)), {});
    if (empty) {
      stored_free_blocks_.erase(block);
    } else {
      stored_free_blocks_.insert(block);
    }
  }
  if (rows.tree.empty()) return {};
  if (auto reserved = reserve_for(rows); !reserved) return reserved;
  const uint64_t listed = free.listed_count();
  for (const auto& row : rows.tree) {
    if (auto done = insert_into_tree(row.key, row.value, btree::PageSource::FileEnd); !done) return done;
  }
  NORVANE_ASSERT(free.listed_count() >= listed);  // nothing taken while they were written
  (void)listed;
  return write_header_for_tree();
}

DbResult<void> Database::load_free_pages() {
  FreePages& free = btree_.free_pages();
  auto rows = btree_.scan_live_records(file_, record_key(kMetadataTable, kFreePagesRowPrefix));
  if (!rows) return std::unexpected(rows.error());
  const size_t prefix = table_key_prefix(kMetadataTable).size();
  std::optional<std::string> damage;
  for (const auto& [key, value] : *rows) {
    const auto block = free_pages_block_of(std::string_view(key).substr(prefix));
    if (!block) {
      damage = "a free-page row named '" + key + "'";
      continue;
    }
    if (value.empty()) continue;
    stored_free_blocks_.insert(*block);
    auto pages = decode_free_pages_row(*block, value, btree_.page_count());
    if (!pages) {
      damage = pages.error();
      continue;
    }
    free.adopt(*pages, /*changed=*/false);
  }
  if (!damage) return {};
  // The set is derived data: it is found again by a walk of the tree, and every stored block
  // is written anew by the next flush. A walk that meets damage leaves the set empty (no page
  // is used again until the next open): the damage is the integrity check's to report.
  free.clear();
  auto walked = btree_.unreachable_pages(file_);
  util::emit_event(util::EventLevel::Warn, kDatabaseEventTarget,
                   "The free-page rows are damaged (" + *damage + "): " +
                       (walked ? "found the free pages again by a walk of the tree"
                               : "no page is used again (" + walked.error().to_string() + ")"));
  if (walked) free.adopt(*walked, /*changed=*/true);
  for (const uint32_t block : stored_free_blocks_) free.mark_block_changed(block);
  return {};
}

}  // namespace norvane::storage
