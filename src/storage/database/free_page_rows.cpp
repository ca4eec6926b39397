#include "storage/database/free_page_rows.h"

#include <charconv>

#include "storage/btree/free_pages.h"

namespace norvane::storage {

using btree::FreePages;

std::string free_pages_row_id(uint32_t block) { return std::string(kFreePagesRowPrefix) + std::to_string(block); }

std::optional<uint32_t> free_pages_block_of(std::string_view id) {
  if (!id.starts_with(kFreePagesRowPrefix)) return std::nullopt;
  const std::string_view digits = id.substr(kFreePagesRowPrefix.size());
  uint32_t block = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), block);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return block;
}

std::expected<void, std::string> check_free_pages_row(uint32_t block, std::string_view value, uint32_t page_count) {
  const std::string row = "free-page row " + std::to_string(block);
  if (value.size() != FreePages::kBlockBytes) {
    return std::unexpected(row + " holds " + std::to_string(value.size()) + " bytes, not " +
                           std::to_string(FreePages::kBlockBytes));
  }
  const uint64_t first = static_cast<uint64_t>(block) * FreePages::kPagesPerBlock;
  for (size_t byte = 0; byte < value.size(); ++byte) {
    const auto bits = static_cast<uint8_t>(value[byte]);
    if (bits == 0) continue;
    for (uint32_t bit = 0; bit < 8; ++bit) {
      if ((bits >> bit & 1) == 0) continue;
      const uint64_t page = first + byte * 8 + bit;
      if (page < btree::kFirstTreePage || page >= page_count) {
        return std::unexpected(row + " lists page " + std::to_string(page) + ", outside the tree's pages " +
                               std::to_string(btree::kFirstTreePage) + " to " + std::to_string(page_count));
      }
    }
  }
  return {};
}

}  // namespace norvane::storage
