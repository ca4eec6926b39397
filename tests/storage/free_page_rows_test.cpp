// The rows that store the free set: a block's pages as runs while that is shorter than the
// bitmap, as the bitmap from there on, read back to the same pages; and every value no
// write makes (a length of neither form, runs empty, out of order or past their block,
// pages outside the tree) refused with what is wrong.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "storage/database/free_page_rows.h"

namespace norvane::storage {
namespace {

using btree::FreePages;

std::array<uint8_t, FreePages::kBlockBytes> bitmap_of(const std::vector<uint32_t>& offsets) {
  std::array<uint8_t, FreePages::kBlockBytes> bits{};
  for (const uint32_t at : offsets) bits[at / 8] |= static_cast<uint8_t>(1u << (at % 8));
  return bits;
}

// `runs` runs of one page, every other page from page 100.
std::vector<uint32_t> apart(uint32_t runs) {
  std::vector<uint32_t> pages;
  for (uint32_t i = 0; i < runs; ++i) pages.push_back(100 + 2 * i);
  return pages;
}

TEST(FreePageRows, BlocksReadBackAsTheyWereStored) {
  std::vector<uint32_t> long_run;
  for (uint32_t page = 200; page < 1200; ++page) long_run.push_back(page);
  const struct {
    const char* name;
    uint32_t block;
    std::vector<uint32_t> offsets;  // in the block
    size_t stored_bytes;
  } cases[] = {
      {"no page", 0, {}, 0},
      {"one long run", 0, long_run, 4},
      {"runs in a later block", 3, {0, 1, 2, 8191}, 8},
      {"255 runs, just shorter than the bitmap", 0, apart(255), 1020},
      {"256 runs, as long as the bitmap", 0, apart(256), 1024},
      {"every other page", 0, apart(4000), 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value = encode_free_pages_row(bitmap_of(c.offsets));
    EXPECT_EQ(value.size(), c.stored_bytes);
    auto pages = decode_free_pages_row(c.block, value, 5 * FreePages::kPagesPerBlock);
    ASSERT_TRUE(pages.has_value()) << pages.error();
    std::vector<uint32_t> expected;
    for (const uint32_t at : c.offsets) expected.push_back(c.block * FreePages::kPagesPerBlock + at);
    EXPECT_EQ(*pages, expected);
  }
  EXPECT_EQ(free_pages_row_id(12), "__free_pages:12");
  EXPECT_EQ(free_pages_block_of("__free_pages:12"), 12u);
  for (const char* id : {"__free_pages:", "__free_pages:1x", "__free_pages:-1", "tables"}) {
    EXPECT_EQ(free_pages_block_of(id), std::nullopt) << id;
  }
}

TEST(FreePageRows, ValuesNoWriteMakesAreRefused) {
  auto run = [](uint16_t first, uint16_t count) {
    return std::string{static_cast<char>(first & 0xff), static_cast<char>(first >> 8), static_cast<char>(count & 0xff),
                       static_cast<char>(count >> 8)};
  };
  std::string low_bitmap(FreePages::kBlockBytes, '\0');
  low_bitmap[0] = 0x20;  // page 5
  const struct {
    const char* name;
    std::string value;
    uint32_t page_count;
    const char* says;
  } cases[] = {
      {"a length of neither form", "abc", 1000, "neither runs nor a bitmap"},
      {"an empty run", run(100, 0), 1000, "empty, out of order"},
      {"runs out of order", run(200, 5) + run(150, 5), 1000, "out of order"},
      {"overlapping runs", run(200, 5) + run(204, 5), 1000, "out of order"},
      {"a run past its block", run(8190, 5), 20000, "past its block"},
      {"a page below the tree", run(50, 60), 1000, "lists page 50"},
      {"a page past the page count", run(990, 20), 1000, "lists page 1000"},
      {"a bitmap listing a header-area page", low_bitmap, 1000, "lists page 5"},
  };
  for (const auto& c : cases) {
    auto pages = decode_free_pages_row(0, c.value, c.page_count);
    ASSERT_FALSE(pages.has_value()) << c.name;
    EXPECT_NE(pages.error().find(c.says), std::string::npos) << c.name << ": " << pages.error();
  }
}

}  // namespace
}  // namespace norvane::storage
