// The rows of "_sys_metadata" that keep the tree's free set (btree/free_pages.h) across
// opens: one per block of FreePages::kPagesPerBlock pages that has listed a free page, id
// "__free_pages:" and the block's number. Its value lists the block's free pages as runs,
// each the u16 offset of its first page in the block and the u16 number of pages
// (little-endian, ascending, apart); or, when the runs would take 1024 bytes or more, as the
// block's bitmap of exactly 1024 bytes (bit i of byte j: the block's page 8j + i). Empty once
// the block lists no page, which reads as absent. A file where nothing was ever freed has
// none of these rows.
//
// They are derived data written by every flush whose free set changed, after every other
// write of that flush, so that they list exactly the pages the flushed state does not
// reach; a row found damaged is rebuilt from a walk of the tree.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/btree/free_pages.h"

namespace norvane::storage {

inline constexpr std::string_view kFreePagesRowPrefix = "__free_pages:";

std::string free_pages_row_id(uint32_t block);
// The block a row id names; nullopt when the id is not one of these rows.
std::optional<uint32_t> free_pages_block_of(std::string_view id);

// The value of a block's row from its bitmap (FreePages::copy_block).
std::string encode_free_pages_row(std::span<const uint8_t, btree::FreePages::kBlockBytes> bits);
// The pages a stored row of block `block` lists, ascending. Every one must lie at or past
// the tree's first page and below `page_count`, and the value must be one of the two forms;
// else the error says what is wrong.
std::expected<std::vector<uint32_t>, std::string> decode_free_pages_row(uint32_t block, std::string_view value,
                                                                        uint32_t page_count);

}  // namespace norvane::storage
