// The page codec: image layout and CRC, the leaf and internal readers on well-formed and
// damaged bodies, and the builders' limits.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "storage/btree/page_codec.h"

namespace norvane::storage::btree {
namespace {

// Writes a 16-bit field low byte first, the order the readers decode, so tests can build raw
// bodies.
void put_u16(std::array<uint8_t, kBodySize>& body, size_t at, uint16_t v) {
  body[at] = static_cast<uint8_t>(v);
  body[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A leaf with an inline entry, an entry with an empty value and an overflow reference, with
// next-leaf page 77.
BTreePage sample_leaf() {
  LeafBuilder builder;
  EXPECT_TRUE(builder.append_inline("k1", "v1"));
  EXPECT_TRUE(builder.append_inline("k2", ""));
  EXPECT_TRUE(builder.append_overflow("big", OverflowRef{123, 5000}));
  return builder.page(77);
}

TEST(BTreePageCodec, EncodeWritesHeaderAndCrcAndDecodeReadsThemBack) {
  BTreePage leaf = sample_leaf();
  leaf.checksum = 0xdeadbeef;  // ignored: encode recomputes it
  const auto image = leaf.encode();
  EXPECT_EQ(image[0], kLeafPage);
  // Byte 0 holds the page type, byte 2 the entry count and byte 4 the next-leaf page.
  EXPECT_EQ(image[2], 3);
  EXPECT_EQ(image[4], 77);
  auto decoded = BTreePage::decode(9, image);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->page_type, kLeafPage);
  EXPECT_EQ(decoded->count, 3);
  EXPECT_EQ(decoded->next_leaf, 77u);
  EXPECT_NE(decoded->checksum, 0xdeadbeef);
  EXPECT_EQ(decoded->data, leaf.data);
  auto view = PageView::open(9, image);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->next(), 77u);
  // The view's body starts right after the header inside `image`, so `image` must outlive the
  // view.
  EXPECT_EQ(view->body().data(), image.data() + kPageHeaderSize) << "views borrow, they do not copy";
}

TEST(BTreePageCodec, DecodeRejectsWrongSizeChangedBodyAndZeroPage) {
  auto image = sample_leaf().encode();
  // Decoding checks the length first, so one byte short fails with a size error before any
  // checksum check.
  auto short_image = BTreePage::decode(3, std::span(image).first(4095));
  ASSERT_FALSE(short_image.has_value());
  EXPECT_EQ(short_image.error().to_string(), "Database corrupted: Invalid page size: 4095");

  // One flipped body bit breaks the CRC, and the error names the page number passed in.
  image[100] ^= 1;
  auto changed = BTreePage::decode(42, image);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), DbError::page_checksum(42));
  EXPECT_EQ(PageView::open(42, image).error(), DbError::page_checksum(42));

  std::array<uint8_t, kPageSize> zero{};
  EXPECT_EQ(BTreePage::decode(5, zero).error(), DbError::page_checksum(5));
}

TEST(LeafReaderTest, ReadsEntriesInStoredOrderWithOverflowReferences) {
  const BTreePage leaf = sample_leaf();
  LeafReader reader(1, leaf.data);
  std::vector<LeafEntryView> entries;
  while (auto entry = reader.next()) {
    ASSERT_TRUE(entry.has_value());
    if (!*entry) break;
    entries.push_back(**entry);
  }
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].key, "k1");
  EXPECT_EQ(entries[0].value, "v1");
  EXPECT_EQ(entries[1].value, "");
  EXPECT_FALSE(entries[1].overflow);
  ASSERT_TRUE(entries[2].overflow);
  EXPECT_EQ(entries[2].overflow->first_page, 123u);
  EXPECT_EQ(entries[2].overflow->length, 5000u);
  // 4 header bytes + 3 key bytes + a 12-byte overflow reference = 19.
  EXPECT_EQ(entries[2].stored_size, 4u + 3 + 12);
}

TEST(LeafReaderTest, ReadsAShortEntryThatEndsExactlyAtTheBodyEnd) {
  // A body filled to the last byte by other code: the last entry's header starts at 4072.
  std::array<uint8_t, kBodySize> body{};
  // Entry 0 is a 4-byte header, the 1-byte key 'a' and 4067 value bytes, ending at 4071, so the
  // next header starts at 4072. The last entry then fills 4072..4079: a 4-byte header, "zz" and
  // "yy".
  const uint16_t filler_value = 4072 - 4 - 1;
  put_u16(body, 0, 1);
  put_u16(body, 2, filler_value);
  body[4] = 'a';
  put_u16(body, 4072, 2);
  put_u16(body, 4074, 2);
  std::memcpy(body.data() + 4076, "zzyy", 4);
  LeafReader reader(1, body);
  ASSERT_TRUE(reader.next().value().has_value());
  auto last = reader.next();
  ASSERT_TRUE(last.has_value() && last->has_value());
  EXPECT_EQ((*last)->key, "zz");
  EXPECT_EQ((*last)->value, "yy");
  EXPECT_FALSE(reader.next().value().has_value());
}

TEST(LeafReaderTest, ReportsDamagedLengthsAsCorrupted) {
  struct Case {
    const char* name;
    uint16_t key_len, value_field;
  } cases[] = {
      {"key runs past the body", 4077, 0},
      {"value runs past the body", 10, 4070},
      {"overflow mark with wrong low bits", 3, 0x8000 | 13},
      {"high bit without overflow form", 3, 0xffff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, kBodySize> body{};
    // Each case is a single header at offset 0 whose lengths cannot be satisfied inside the body.
    put_u16(body, 0, c.key_len);
    put_u16(body, 2, c.value_field);
    LeafReader reader(8, body);
    auto entry = reader.next();
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error().kind(), DbErrorKind::Corrupted);
    EXPECT_NE(entry.error().message().find("page 8"), std::string::npos);
  }
}

TEST(BranchRecordsTest, FindChildRoutesEqualKeysRightAndSmallerLeft) {
  // Separators "b" and "d" with rightmost child 12: keys below "b" go to 10, "b" up to but not
  // including "d" to 11, and "d" or above to 12.
  std::vector<BranchRecord> keyed{{10, "b"}, {11, "d"}};
  auto node = build_internal(keyed, 12);
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->count, 2);
  struct Case {
    const char* key;
    uint32_t child;
  } cases[] = {{"a", 10}, {"b", 11}, {"c", 11}, {"d", 12}, {"zzz", 12}, {"", 10}, {"bb", 11}};
  for (const auto& c : cases) {
    auto child = find_child(1, node->data, c.key);
    ASSERT_TRUE(child.has_value());
    EXPECT_EQ(*child, c.child) << c.key;
  }
  auto records = read_branch_records(1, node->data);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[2].child, 12u);
  // The terminating record carries the rightmost child and an empty key.
  EXPECT_EQ((*records)[2].key, "");
}

// Keys are compared a word at a time, and nodes are searched by halves through their
// index: keys that share long prefixes, differ at every byte position, hold zero and 0xff
// bytes, are equal or are prefixes of each other must compare and route as bytewise order
// and a walk of the records say.
TEST(BranchRecordsTest, FindChildRoutesByBytewiseOrderOverSeparatorsWithLongSharedPrefixes) {
  std::mt19937 rng(7);
  const std::string shared = "_sys_metadata:_fts:";
  auto random_key = [&] {
    std::string key = shared.substr(0, rng() % (shared.size() + 1));
    const size_t tail = rng() % 20;
    // Tails mix 'a', 'b', 0x00 and 0xff, so comparisons hit both byte extremes after shared
    // prefixes of any length.
    for (size_t i = 0; i < tail; ++i) key += static_cast<char>("ab\x00\xff"[rng() % 4]);
    return key;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> separators;
    const size_t count = 1 + rng() % 40;
    while (separators.size() < count) {
      std::string key = random_key();
      // The terminating record has the empty key, so a separator must not be empty.
      if (!key.empty()) separators.push_back(std::move(key));
    }
    // Separators are put in ascending order without repeats before the node is built.
    std::sort(separators.begin(), separators.end());
    separators.erase(std::unique(separators.begin(), separators.end()), separators.end());
    std::vector<BranchRecord> keyed;
    for (size_t i = 0; i < separators.size(); ++i) keyed.push_back({static_cast<uint32_t>(i + 1), separators[i]});
    const uint32_t rightmost = 1000;
    auto node = build_internal(keyed, rightmost);
    ASSERT_TRUE(node.has_value());
    const auto index = BranchIndex::of(node->data);
    ASSERT_TRUE(index.has_value());
    // The index must agree with the node's own count exactly, and reject one more.
    EXPECT_TRUE(index->fits(node->data, node->count));
    EXPECT_FALSE(index->fits(node->data, node->count + 1));
    std::vector<std::string> probes = separators;
    for (int i = 0; i < 40; ++i) probes.push_back(random_key());
    for (const auto& probe : probes) {
      // Reference routing: the first separator strictly greater than the probe gives the child,
      // else the rightmost; an equal key therefore goes right.
      uint32_t expected = rightmost;
      for (const auto& record : keyed) {
        const int want = probe.compare(record.key);
        // `compare_keys` must return exactly -1, 0 or 1 with the sign of bytewise
        // `std::string::compare`.
        ASSERT_EQ(compare_keys(probe, record.key), want < 0 ? -1 : (want > 0 ? 1 : 0));
        if (probe < record.key) {
          expected = record.child;
          break;
        }
      }
      auto child = find_child(1, node->data, probe);
      ASSERT_TRUE(child.has_value());
      ASSERT_EQ(*child, expected) << "key of " << probe.size() << " bytes, round " << round;
      ASSERT_EQ(index->child_for(node->data, probe), expected) << "search by halves, round " << round;
    }
  }
}

TEST(BranchRecordsTest, NodesBeyondTheKeyLimitOrDamagedHaveNoIndex) {
  std::vector<BranchRecord> keyed;
  // The `100 + i` offset keeps every key three digits after "k", so text order follows i.
  for (uint32_t i = 0; i <= kMaxInternalKeys; ++i) keyed.push_back({i + 1, fmt::format("k{}", 100 + i)});
  auto crowded = build_internal(keyed, 999);
  ASSERT_TRUE(crowded.has_value());
  EXPECT_FALSE(BranchIndex::of(crowded->data).has_value());
  keyed.pop_back();
  auto full = build_internal(keyed, 999);
  ASSERT_TRUE(full.has_value());
  ASSERT_TRUE(BranchIndex::of(full->data).has_value());
  // "zz" is above every "k..." separator, so it routes to the rightmost child.
  EXPECT_EQ(BranchIndex::of(full->data)->child_for(full->data, "zz"), 999u);
  std::array<uint8_t, kBodySize> unended{};
  // One record whose key length at offset 4 runs the key to the body's end leaves no room for the
  // terminator, so no index is built.
  put_u16(unended, 4, kBodySize - 6);
  EXPECT_FALSE(BranchIndex::of(unended).has_value());
}

TEST(BranchRecordsTest, BodyWithoutTerminatorIsCorrupted) {
  std::array<uint8_t, kBodySize> body{};
  // One record whose key covers the rest of the body: no room for a terminating record.
  put_u16(body, 4, kBodySize - 6);
  std::memset(body.data() + 6, 'k', kBodySize - 6);
  EXPECT_EQ(find_child(4, body, "z").error().kind(), DbErrorKind::Corrupted);
  EXPECT_EQ(read_branch_records(4, body).error().kind(), DbErrorKind::Corrupted);
  put_u16(body, 4, 0xffff);  // a key length past the body
  EXPECT_EQ(find_child(4, body, "a").error().kind(), DbErrorKind::Corrupted);
}

TEST(BuildersTest, RefuseWhatDoesNotFit) {
  LeafBuilder leaf;
  EXPECT_FALSE(leaf.append_inline("", "v")) << "an empty key would end the entry list";
  // One 4004-byte inline entry fits; the builder checks only the room in the body, not the
  // overflow threshold.
  EXPECT_TRUE(leaf.append_inline(std::string(1000, 'k'), std::string(3000, 'v')));
  // A 105-byte entry no longer fits beside it, and the refusal leaves the count at 1.
  EXPECT_FALSE(leaf.append_inline("x", std::string(100, 'v')));
  EXPECT_EQ(leaf.count(), 1);

  // Each record needs at least 1026 bytes; four already exceed the body, while three fit.
  std::vector<BranchRecord> keyed(4, BranchRecord{1, std::string(1020, 'k')});
  EXPECT_EQ(build_internal(keyed, 2).error(), DbError::database_full());
  keyed.pop_back();
  EXPECT_TRUE(build_internal(keyed, 2).has_value());

  EXPECT_FALSE(needs_overflow(10, 2024));
  EXPECT_TRUE(needs_overflow(10, 2025));
  // An inline entry stores 4 + key + value: 4 + 10 + 2024 = 2038. One more value byte switches it
  // to overflow, which stores 4 + 10 + a 12-byte reference = 26.
  EXPECT_EQ(stored_entry_size(10, 2024), 2038u);
  EXPECT_EQ(stored_entry_size(10, 2025), 26u);
}

}  // namespace
}  // namespace norvane::storage::btree
