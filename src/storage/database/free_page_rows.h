// The rows of "_sys_metadata" that keep the tree's free set (btree/free_pages.h) across
// opens: one per block of FreePages::kPagesPerBlock pages that has listed a free page, id
// "__free_pages:" and the block's number, value the block's bitmap (FreePages::kBlockBytes
// bytes), or empty once the block lists no page (which reads as absent). A file where
// nothing was ever freed has none of them.
//
// They are derived data written by every flush whose free set changed, after every other
// write of that flush, so that they list exactly the pages the flushed state does not
// reach; a row found damaged is rebuilt from a walk of the tree.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::storage {

inline constexpr std::string_view kFreePagesRowPrefix = "__free_pages:";

std::string free_pages_row_id(uint32_t block);
// The block a row id names; nullopt when the id is not one of these rows.
std::optional<uint32_t> free_pages_block_of(std::string_view id);
// A stored block's value must be the whole bitmap and list no page below the tree's first
// page nor at or past `page_count`; the error says what is wrong.
std::expected<void, std::string> check_free_pages_row(uint32_t block, std::string_view value, uint32_t page_count);

}  // namespace norvane::storage
