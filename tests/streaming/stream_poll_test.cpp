/*
 * Checks StreamStore::poll on one topic "t" that holds offsets 0..9. A read without a group starts
 * at the offset it is given, or at the topic's next offset when given none, and returns a
 * resume_offset for the next call. A read with a group follows a position kept under the group's
 * name, and once the group has a position that position wins over any offset passed. SetUp gives
 * each test a fresh directory and store, and the poll helper turns a result into its list of
 * offsets.
 */
#include <gtest/gtest.h>

#include "streaming/stream_store.h"
#include "streaming_test_support.h"

namespace norvane::streaming {
namespace {

using testing::offsets_of;

class Poll : public testing::StreamDirTest {
 protected:
  // Publishing the ints 0..9 gives payloads that read back as their JSON text, such as "8" for
  // offset 8. A failed ASSERT inside SetUp keeps the test body from running.
  void SetUp() override {
    StreamDirTest::SetUp();
    store_ = open_store();
    ASSERT_TRUE(store_->create_topic("t", 1, "0").has_value());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(store_->publish("t", i).has_value());  // offsets 0..9
  }
  // Uses EXPECT rather than ASSERT because it returns a value. On an error it yields an empty
  // list, so the caller's comparison fails instead of reading an empty result.
  std::vector<uint64_t> poll(std::optional<uint64_t> from, std::optional<std::string_view> group, size_t limit) {
    auto result = store_->poll("t", from, group, limit);
    EXPECT_TRUE(result.has_value());
    return result ? offsets_of(result->messages) : std::vector<uint64_t>{};
  }
  std::unique_ptr<StreamStore> store_;
};

// One groupless poll and what it must return. The label names the case in failure messages, and
// resume is the expected resume_offset.
struct PollCase {
  const char* label;
  std::optional<uint64_t> from;
  size_t limit;
  std::vector<uint64_t> offsets;
  uint64_t resume;
};

TEST_F(Poll, WithoutAGroup) {
  // resume is one past the last offset returned (3..6 gives 7). When nothing is returned it is the
  // start given: 0 for limit 0, and 42 past the end.
  const PollCase cases[] = {
      {"from 3, four", 3, 4, {3, 4, 5, 6}, 7},
      {"from 0, all", 0, 100, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10},
      {"limit 0", 0, 0, {}, 0},
      {"beyond the end", 42, 5, {}, 42},
      // No start: the topic's next offset, so nothing already published; a latest reader
      // goes on from there, never from 0.
      {"latest", std::nullopt, 100, {}, 10},
  };
  for (const auto& c : cases) {
    auto result = store_->poll("t", c.from, std::nullopt, c.limit);
    ASSERT_TRUE(result.has_value()) << c.label;
    EXPECT_EQ(offsets_of(result->messages), c.offsets) << c.label;
    EXPECT_EQ(result->resume_offset, c.resume) << c.label;
  }
  // Offset 8 was published as the int 8, so its payload text is "8". The timestamp is only checked
  // to be set.
  auto first = store_->poll("t", 8, std::nullopt, 1);
  EXPECT_EQ(first->messages.at(0).payload, "8");
  EXPECT_GT(first->messages.at(0).timestamp_ms, 0);
}

TEST_F(Poll, ALatestReaderSeesOnlyLaterMessages) {
  auto empty = store_->poll("t", std::nullopt, std::nullopt, 100);
  ASSERT_TRUE(empty->messages.empty());
  // The latest read's resume offset, 10, is exactly the offset the next publish gets, so polling
  // from it finds only that message.
  ASSERT_EQ(store_->publish("t", "late"), 10u);
  EXPECT_EQ(poll(empty->resume_offset, std::nullopt, 100), (std::vector<uint64_t>{10}));
}

TEST_F(Poll, BatchesWalkTheTopicInOrder) {
  uint64_t next = 0;
  std::vector<std::vector<uint64_t>> batches;
  // Stops at the first empty batch: from 10, past the last offset, nothing comes back.
  for (;;) {
    auto result = store_->poll("t", next, std::nullopt, 4);
    ASSERT_TRUE(result.has_value());
    if (result->messages.empty()) break;
    batches.push_back(offsets_of(result->messages));
    next = result->resume_offset;
  }
  EXPECT_EQ(batches, (std::vector<std::vector<uint64_t>>{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}));
}

TEST_F(Poll, AGroupKeepsItsPositionWhateverTheStartGiven) {
  // A group with no position and no start reads from offset 0, unlike a groupless latest read,
  // which starts at 10.
  EXPECT_EQ(poll(std::nullopt, "g", 5), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(poll(0, "g", 2), (std::vector<uint64_t>{5, 6}));  // the group's position wins
  // The start 9 is ignored as well: the group goes on at 7 and takes the rest.
  EXPECT_EQ(poll(9, "g", 100), (std::vector<uint64_t>{7, 8, 9}));
  EXPECT_TRUE(poll(0, "g", 100).empty());
  ASSERT_TRUE(store_->publish("t", 10).has_value());
  // The group sits at 10 after reading everything, so the message published next is all it gets.
  EXPECT_EQ(poll(0, "g", 100), (std::vector<uint64_t>{10}));
}

TEST_F(Poll, AGroupsFirstPollStartsAtTheGivenOffset) {
  // A new group takes the offset it is given, 7, as its first start.
  EXPECT_EQ(poll(7, "g", 100), (std::vector<uint64_t>{7, 8, 9}));
  EXPECT_EQ(poll(0, "h", 3), (std::vector<uint64_t>{0, 1, 2}));  // groups are independent
  EXPECT_EQ(poll(0, "h", 1), (std::vector<uint64_t>{3}));
}

TEST_F(Poll, TwoReadersOfOneGroupShareItsPosition) {
  // Two subscriptions in one group, each with its own start: what one gets, the other
  // does not get again.
  EXPECT_EQ(poll(0, "shared", 3), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(poll(0, "shared", 3), (std::vector<uint64_t>{3, 4, 5}));
  // Neither the 0 nor the 3 is used: each poll goes on from where the previous poll of "shared"
  // stopped.
  EXPECT_EQ(poll(3, "shared", 3), (std::vector<uint64_t>{6, 7, 8}));
}

TEST_F(Poll, LimitZeroCreatesTheGroupWithoutAPosition) {
  // The empty first poll delivers nothing, so the next poll with the same start 4 begins at 4.
  EXPECT_TRUE(poll(4, "g", 0).empty());
  EXPECT_EQ(poll(4, "g", 2), (std::vector<uint64_t>{4, 5}));
}

TEST_F(Poll, CommitOffsetSetsTheGroupsPosition) {
  EXPECT_EQ(poll(std::nullopt, "g", 5), (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  ASSERT_TRUE(store_->commit_offset("t", "g", 8).has_value());
  // The committed 8 replaces the position 5 that the first poll left.
  EXPECT_EQ(poll(std::nullopt, "g", 100), (std::vector<uint64_t>{8, 9}));
  ASSERT_TRUE(store_->commit_offset("t", "g", 2).has_value());  // backwards replays
  EXPECT_EQ(poll(std::nullopt, "g", 2), (std::vector<uint64_t>{2, 3}));
  ASSERT_TRUE(store_->commit_offset("t", "new", 6).has_value());
  // Committing for a group that never polled gives it a position, and that position then wins over
  // the start 0.
  EXPECT_EQ(poll(0, "new", 1), (std::vector<uint64_t>{6}));
}

TEST_F(Poll, UnknownTopicsAreRefusedAndCreateNoGroup) {
  // For a missing topic, poll and commit_offset fail with the same text.
  EXPECT_EQ(store_->poll("nope", 0, "g", 10), std::unexpected("Stream 'nope' not found"));
  EXPECT_EQ(store_->commit_offset("nope", "g", 1), std::unexpected("Stream 'nope' not found"));
  EXPECT_TRUE(poll(0, "g", 1) == std::vector<uint64_t>{0});  // "g" starts fresh on "t"
}

TEST_F(Poll, AGroupOverOffsetsLoadedOutOfOrder) {
  // Defines topic "o" by writing its definitions and log files directly, with offset 9 stored
  // before offset 2.
  write("_stream_defs.json", R"({"o": ["o", 1, 0, 0]})");
  write("_stream_o.ndjson",
        "{\"offset\":9,\"timestamp_ms\":1,\"key\":null,\"payload\":9}\n"
        "{\"offset\":2,\"timestamp_ms\":1,\"key\":null,\"payload\":2}\n");
  auto store = open_store();
  // Messages come back in stored order, not sorted. The group's position becomes one past the last
  // message delivered, which is 3. The second poll ignores its start 0 and yields only 9, the one
  // stored offset from 3 up.
  EXPECT_EQ(offsets_of(store->poll("o", 0, "g", 10)->messages), (std::vector<uint64_t>{9, 2}));
  EXPECT_EQ(offsets_of(store->poll("o", 0, "g", 10)->messages), (std::vector<uint64_t>{9}));
}

}  // namespace
}  // namespace norvane::streaming
