/*
 * Converts between a block's free-page bitmap and the stored value of its "_sys_metadata" row, and
 * between row ids and block numbers. Encoding walks the bitmap, writing each run of set bits as a
 * 4-byte record. It falls back to the raw bitmap once the runs would reach the bitmap's size.
 * Decoding tells the two forms apart by length alone, then checks every listed page against the
 * tree's page range.
 */
#include "storage/database/free_page_rows.h"

#include <charconv>

#include "util/binary_codec.h"

namespace norvane::storage {

using btree::FreePages;
using util::load_le;
using util::store_le;

namespace {

constexpr size_t kRunBytes = 4;  // u16 first page in the block, u16 pages

}  // namespace

std::string free_pages_row_id(uint32_t block) { return std::string(kFreePagesRowPrefix) + std::to_string(block); }

// The id must be the prefix followed by nothing but decimal digits that fit a uint32_t; a sign, a
// trailing character or an overflowing number gives nullopt.
std::optional<uint32_t> free_pages_block_of(std::string_view id) {
  if (!id.starts_with(kFreePagesRowPrefix)) return std::nullopt;
  const std::string_view digits = id.substr(kFreePagesRowPrefix.size());
  uint32_t block = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), block);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return block;
}

std::string encode_free_pages_row(std::span<const uint8_t, FreePages::kBlockBytes> bits) {
  // Bit `page % 8` of byte `page / 8`, matching the bitmap layout that the decoder reads back.
  auto listed = [&](uint32_t page) { return (bits[page / 8] >> (page % 8) & 1) != 0; };
  std::string runs;
  for (uint32_t page = 0; page < FreePages::kPagesPerBlock;) {
    if (!listed(page)) {
      ++page;
      continue;
    }
    const uint32_t first = page;
    while (page < FreePages::kPagesPerBlock && listed(page)) ++page;
    // Runs are kept only while strictly shorter than the bitmap, because the decoder reads any
    // value of exactly kBlockBytes bytes as a bitmap. A run list that long would be misread.
    if (runs.size() + kRunBytes >= FreePages::kBlockBytes) {
      return std::string(reinterpret_cast<const char*>(bits.data()), bits.size());
    }
    uint8_t run[kRunBytes];
    store_le<uint16_t>(run, static_cast<uint16_t>(first));
    store_le<uint16_t>(run + 2, static_cast<uint16_t>(page - first));
    runs.append(reinterpret_cast<const char*>(run), kRunBytes);
  }
  return runs;
}

std::expected<std::vector<uint32_t>, std::string> decode_free_pages_row(uint32_t block, std::string_view value,
                                                                        uint32_t page_count) {
  const std::string row = "free-page row " + std::to_string(block);
  // Computed in 64 bits so that a large block number times kPagesPerBlock cannot wrap before the
  // range check in `take`.
  const uint64_t base = static_cast<uint64_t>(block) * FreePages::kPagesPerBlock;
  std::vector<uint32_t> pages;
  auto take = [&](uint64_t page) -> std::expected<void, std::string> {
    // The valid range is kFirstTreePage up to, but not including, `page_count`. The first
    // out-of-range page fails the whole row.
    if (page < btree::kFirstTreePage || page >= page_count) {
      return std::unexpected(row + " lists page " + std::to_string(page) + ", outside the tree's pages " +
                             std::to_string(btree::kFirstTreePage) + " to " + std::to_string(page_count));
    }
    pages.push_back(static_cast<uint32_t>(page));
    return {};
  };
  if (value.size() == FreePages::kBlockBytes) {
    for (uint32_t page = 0; page < FreePages::kPagesPerBlock; ++page) {
      if ((static_cast<uint8_t>(value[page / 8]) >> (page % 8) & 1) == 0) continue;
      if (auto ok = take(base + page); !ok) return std::unexpected(ok.error());
    }
    return pages;
  }
  if (value.size() % kRunBytes != 0) {
    return std::unexpected(row + " holds " + std::to_string(value.size()) + " bytes: neither runs nor a bitmap");
  }
  uint32_t next = 0;  // no run may start before this offset in the block
  for (size_t at = 0; at < value.size(); at += kRunBytes) {
    const uint32_t first = load_le<uint16_t>(value.data() + at);
    const uint32_t count = load_le<uint16_t>(value.data() + at + 2);
    // Runs must be non-empty, in ascending order and inside the block. For example, in block 2 the
    // run (first 5, count 3) lists pages 2*kPagesPerBlock+5 through +7, and the next run may start
    // no earlier than offset 8.
    if (count == 0 || first < next || first + count > FreePages::kPagesPerBlock) {
      return std::unexpected(row + " holds a run of " + std::to_string(count) + " pages from " +
                             std::to_string(first) + " that is empty, out of order or past its block");
    }
    for (uint32_t page = first; page < first + count; ++page) {
      if (auto ok = take(base + page); !ok) return std::unexpected(ok.error());
    }
    next = first + count;
  }
  return pages;
}

}  // namespace norvane::storage
