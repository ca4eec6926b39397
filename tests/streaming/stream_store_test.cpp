/*
 * Checks StreamStore's topic definitions and per-topic logs on disk. It covers creating, listing
 * and dropping topics, how offsets are handed out and carried over a reopen, and the exact line
 * each publish appends to _stream_<name>.ndjson. It also covers how load() treats faulty,
 * out-of-order, orphaned or unsafe content written straight into the directory. Each test opens
 * stores with open_store() on its own directory, and a reopen is a second open_store() on the same
 * files.
 */
#include "streaming/stream_store.h"

#include <gtest/gtest.h>

#include "streaming_test_support.h"

namespace norvane::streaming {
namespace {

using Store = testing::StreamDirTest;
using testing::offsets_of;

// Sorted so that comparisons do not depend on the order in which list_topics returns topics.
std::vector<std::string> names_of(const std::vector<StreamDef>& defs) {
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.name);
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(Store, CreateListDrop) {
  auto store = open_store();
  // The retention text "7d" is stored as seconds: 7 × 86400 = 604800.
  ASSERT_TRUE(store->create_topic("events", 4, "7d").has_value());
  ASSERT_TRUE(store->create_topic("", 1, "0").has_value());  // an empty name is a name
  const auto defs = store->list_topics();
  EXPECT_EQ(names_of(defs), (std::vector<std::string>{"", "events"}));
  for (const auto& def : defs) {
    if (def.name == "events") {
      EXPECT_EQ(def.partitions, 4u);
      EXPECT_EQ(def.retention_seconds, 7u * 86400);
    }
  }
  // Dropping reports whether the topic existed, so the second drop of "events" returns false. The
  // reopened store at the end shows that the drop reached the disk.
  EXPECT_EQ(store->drop_topic("events"), true);
  EXPECT_EQ(store->drop_topic("events"), false);
  EXPECT_EQ(names_of(open_store()->list_topics()), (std::vector<std::string>{""}));
}

TEST_F(Store, CreatingTwiceKeepsTheFirstDefinition) {
  auto store = open_store();
  // The retention "1h" becomes 3600 seconds, as checked below.
  ASSERT_TRUE(store->create_topic("t", 2, "1h").has_value());
  ASSERT_EQ(store->publish("t", 1), 0u);
  const std::string file_before = read("_stream_defs.json");
  // A second create with other settings still succeeds but changes nothing: not the definition,
  // not the definitions file byte for byte, and not the log.
  ASSERT_TRUE(store->create_topic("t", 9, "0").has_value());
  EXPECT_EQ(store->list_topics()[0].partitions, 2u);
  EXPECT_EQ(store->list_topics()[0].retention_seconds, 3600u);
  EXPECT_EQ(read("_stream_defs.json"), file_before);
  EXPECT_EQ(store->publish("t", 2), 1u);  // messages kept
}

TEST_F(Store, CreateRefusesBadRetentionsAndUnsafeNames) {
  auto store = open_store();
  ASSERT_TRUE(store->create_topic("t", 1, "0").has_value());
  // The retention is checked even though "t" already exists, so a bad value is refused before the
  // keep-the-first-definition path.
  EXPECT_EQ(store->create_topic("t", 1, "5s"), std::unexpected("Invalid TTL '5s'. Use: 30d, 24h, 60m, or 0 (never)"));
  // Names with either path separator, the two dot names and a name holding a control byte are each
  // refused with the same message prefix.
  for (const std::string& name : std::vector<std::string>{"../t", "a/b", "a\\b", ".", "..", "a\x01"}) {
    auto created = store->create_topic(name, 1, "0");
    ASSERT_FALSE(created.has_value()) << name;
    EXPECT_TRUE(created.error().starts_with("Invalid topic name '")) << created.error();
  }
  // The refused creates left no definition behind.
  EXPECT_EQ(names_of(store->list_topics()), (std::vector<std::string>{"t"}));
}

TEST_F(Store, OffsetsStartAtZeroAndSurviveReopening) {
  {
    auto store = open_store();
    ASSERT_TRUE(store->create_topic("t", 1, "0").has_value());
    // The object's keys are given in the order b, a here.
    EXPECT_EQ(store->publish("t", nlohmann::json::parse(R"({"b":1,"a":2})")), 0u);
    EXPECT_EQ(store->publish("t", "text"), 1u);
    EXPECT_EQ(store->publish("t", nullptr), 2u);
  }
  auto store = open_store();
  auto polled = store->poll("t", 0, std::nullopt, 10);
  ASSERT_TRUE(polled.has_value());
  EXPECT_EQ(offsets_of(polled->messages), (std::vector<uint64_t>{0, 1, 2}));
  // Payloads read back as JSON text: object keys come back sorted ("a" before "b"), a string keeps
  // its quotes, and null becomes the text null.
  EXPECT_EQ(polled->messages[0].payload, R"({"a":2,"b":1})");
  EXPECT_EQ(polled->messages[1].payload, R"("text")");
  EXPECT_EQ(polled->messages[2].payload, "null");
  // After the reopen, the next offset continues from the loaded log: three messages, so 3.
  EXPECT_EQ(store->publish("t", 42), 3u);
}

TEST_F(Store, PublishWritesOneExactLinePerMessage) {
  auto store = open_store();
  ASSERT_TRUE(store->create_topic("t", 1, "0").has_value());
  ASSERT_EQ(store->publish("t", nlohmann::json::parse(R"({"z":[1,2.5],"a":"x"})")), 0u);
  const auto message = store->poll("t", 0, std::nullopt, 1)->messages.at(0);
  // The line has a fixed field order (offset, timestamp_ms, key, payload), while the payload's own
  // keys are sorted. The key is null for these keyless publishes.
  EXPECT_EQ(read("_stream_t.ndjson"), "{\"offset\":0,\"timestamp_ms\":" + std::to_string(message.timestamp_ms) +
                                          ",\"key\":null,\"payload\":{\"a\":\"x\",\"z\":[1,2.5]}}\n");
}

TEST_F(Store, PublishToAnUnknownTopicTouchesNoFile) {
  auto store = open_store();
  // The refusal happens before any log file is opened or created.
  EXPECT_EQ(store->publish("nope", 1), std::unexpected("Stream 'nope' not found. Use CREATE STREAM first."));
  EXPECT_FALSE(std::filesystem::exists(path("_stream_nope.ndjson")));
}

TEST_F(Store, APublishWhoseLineCannotBeWrittenKeepsNothing) {
  auto store = open_store();
  ASSERT_TRUE(store->create_topic("t", 1, "0").has_value());
  std::filesystem::create_directory(path("_stream_t.ndjson"));  // cannot be opened for writing, even by root
  auto published = store->publish("t", 1);
  ASSERT_FALSE(published.has_value());
  EXPECT_TRUE(published.error().starts_with("Cannot store message of stream 't': ")) << published.error();
  // The failed message is not kept in memory either.
  EXPECT_TRUE(store->poll("t", 0, std::nullopt, 10)->messages.empty());
  std::filesystem::remove(path("_stream_t.ndjson"));
  EXPECT_EQ(store->publish("t", 1), 0u);  // the failed publish used up no offset
}

TEST_F(Store, DroppingClearsTheLogFileAndGroupPositions) {
  auto store = open_store();
  ASSERT_TRUE(store->create_topic("t", 1, "0").has_value());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store->publish("t", i).has_value());
  // The group "g" reads all ten messages, so its position is 10 before the drop.
  ASSERT_EQ(store->poll("t", std::nullopt, "g", 100)->messages.size(), 10u);
  ASSERT_EQ(store->drop_topic("t"), true);
  EXPECT_FALSE(std::filesystem::exists(path("_stream_t.ndjson")));
  // After a drop, publish and poll refuse the topic, with different texts: only publish adds the
  // CREATE STREAM hint.
  EXPECT_EQ(store->publish("t", 1), std::unexpected("Stream 't' not found. Use CREATE STREAM first."));
  EXPECT_EQ(store->poll("t", 0, std::nullopt, 1), std::unexpected("Stream 't' not found"));

  ASSERT_TRUE(store->create_topic("t", 1, "0").has_value());
  // A re-created topic hands out offsets from 0 again.
  EXPECT_EQ(store->publish("t", "new"), 0u);
  // The group reads the new topic from its start, not from its old position 10.
  EXPECT_EQ(offsets_of(store->poll("t", std::nullopt, "g", 100)->messages), (std::vector<uint64_t>{0}));
  auto reopened = open_store();
  auto all = reopened->poll("t", 0, std::nullopt, 100);
  // After the reopen only the new message is there, so the old log's ten lines are gone, and the
  // next offset is 1.
  EXPECT_EQ(offsets_of(all->messages), (std::vector<uint64_t>{0}));
  EXPECT_EQ(reopened->publish("t", 1), 1u);
}

TEST_F(Store, ANewTopicDoesNotTakeUpAnOrphanedLog) {
  // A log file with no definition for its topic.
  write("_stream_t.ndjson", "{\"offset\":5,\"timestamp_ms\":1,\"key\":null,\"payload\":1}\n");
  auto store = open_store();
  EXPECT_TRUE(store->list_topics().empty());
  ASSERT_TRUE(store->create_topic("t", 1, "0").has_value());
  // The new topic starts at offset 0 rather than after the orphan's 5. The reopen below reads only
  // the new message, so the orphaned line was not kept.
  EXPECT_EQ(store->publish("t", 1), 0u);
  EXPECT_EQ(offsets_of(open_store()->poll("t", 0, std::nullopt, 10)->messages), (std::vector<uint64_t>{0}));
}

TEST_F(Store, LoadingSkipsLinesThatDoNotRead) {
  // The definitions file maps a key to an array whose first item is the topic's name.
  write("_stream_defs.json", R"({"t": ["t", 1, 0, 0]})");
  // Of these lines only offsets 0 and 2 load. The skipped lines are: the one that is not JSON, the
  // empty line, the line without a payload, the line whose offset is the largest uint64_t value,
  // and the cut-off last line. The line ending in \r\n is accepted.
  write("_stream_t.ndjson",
        "{\"offset\":0,\"timestamp_ms\":1,\"key\":null,\"payload\":\"a\"}\n"
        "not json\n"
        "\n"
        "{\"offset\":1,\"timestamp_ms\":1,\"key\":null}\n"
        "{\"offset\":18446744073709551615,\"timestamp_ms\":1,\"key\":null,\"payload\":0}\n"
        "{\"offset\":2,\"timestamp_ms\":1,\"key\":\"k\",\"payload\":\"b\"}\r\n"
        "{\"offset\":3,\"timestamp_ms\":1,\"key\":null,\"pay");  // cut off by a crash
  auto store = open_store();
  EXPECT_EQ(offsets_of(store->poll("t", 0, std::nullopt, 10)->messages), (std::vector<uint64_t>{0, 2}));
  // The next offset is one past the highest kept offset, 2, which gives 3. The skipped largest
  // offset plays no part.
  EXPECT_EQ(store->publish("t", "c"), 3u);
  // The cut-off line was ended first, so the new line reads back.
  EXPECT_EQ(offsets_of(open_store()->poll("t", 0, std::nullopt, 10)->messages), (std::vector<uint64_t>{0, 2, 3}));
}

TEST_F(Store, LoadingLogsWithOffsetsOutOfOrder) {
  write("_stream_defs.json", R"({"t": ["t", 1, 0, 0]})");
  write("_stream_t.ndjson",
        "{\"offset\":5,\"timestamp_ms\":1,\"key\":null,\"payload\":5}\n"
        "{\"offset\":2,\"timestamp_ms\":1,\"key\":null,\"payload\":2}\n"
        "{\"offset\":9,\"timestamp_ms\":1,\"key\":null,\"payload\":9}\n");
  auto store = open_store();
  // Stored order is kept, and a start filters by offset value, not by position: from 3 gives 5 and
  // 9.
  EXPECT_EQ(offsets_of(store->poll("t", 0, std::nullopt, 10)->messages), (std::vector<uint64_t>{5, 2, 9}));
  EXPECT_EQ(offsets_of(store->poll("t", 3, std::nullopt, 10)->messages), (std::vector<uint64_t>{5, 9}));
  // The next offset is one past the highest loaded offset, 9, which gives 10.
  EXPECT_EQ(store->publish("t", 10), 10u);
}

TEST_F(Store, AFaultyDefinitionsFileLoadsNoTopicsAndIsSetAside) {
  // An object in place of the array form makes the whole file unusable, so even the well-formed
  // log of "t" is not loaded.
  write("_stream_defs.json", R"({"t": {"name": "t", "partitions": 1, "retention_seconds": 0}})");
  write("_stream_t.ndjson", "{\"offset\":0,\"timestamp_ms\":1,\"key\":null,\"payload\":1}\n");
  auto store = open_store();
  EXPECT_TRUE(store->list_topics().empty());
  EXPECT_EQ(store->poll("t", 0, std::nullopt, 1), std::unexpected("Stream 't' not found"));
  // By the time a new topic has been created, the old file is found under the name prefix
  // _stream_defs.json.corrupt-.
  ASSERT_TRUE(store->create_topic("u", 1, "0").has_value());
  bool set_aside = false;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    set_aside |= entry.path().filename().string().starts_with("_stream_defs.json.corrupt-");
  }
  EXPECT_TRUE(set_aside);
}

TEST_F(Store, ADefinitionKeyedApartFromItsNameIsFoundByTheKey) {
  // The key differs from the name stored inside the array.
  write("_stream_defs.json", R"({"key": ["shown", 1, 0, 0]})");
  auto store = open_store();
  EXPECT_EQ(names_of(store->list_topics()), (std::vector<std::string>{"shown"}));
  // Publishing goes by the key, and the log file is named after the key. The listed name "shown"
  // is refused.
  EXPECT_EQ(store->publish("key", 1), 0u);
  EXPECT_FALSE(store->publish("shown", 1).has_value());
  EXPECT_TRUE(std::filesystem::exists(path("_stream_key.ndjson")));
}

TEST_F(Store, AnUnsafeNameFromTheFileIsNeverUsedAsAFileName) {
  // A name that could not be created through create_topic, loaded from the file.
  write("_stream_defs.json", R"({"../escape": ["../escape", 1, 0, 0]})");
  auto store = open_store();
  ASSERT_EQ(store->list_topics().size(), 1u);
  auto published = store->publish("../escape", 1);
  ASSERT_FALSE(published.has_value());
  EXPECT_TRUE(published.error().starts_with("Invalid topic name '../escape'")) << published.error();
  // No escape.ndjson appeared beside the store directory.
  EXPECT_FALSE(std::filesystem::exists(dir_.parent_path() / "escape.ndjson"));
  // The topic can still be dropped by the name it is listed under.
  EXPECT_EQ(store->drop_topic("../escape"), true);
}

// Payload texts are kept side by side in blocks that grow, and texts larger than a block
// get their own: texts of every size, in two topics taking turns, must come back whole,
// from memory and after reopening.
TEST_F(Store, PayloadsOfEverySizeComeBackWhole) {
  std::vector<std::string> a, b;  // the payload texts published to each topic
  // Polls each topic from 0 with a limit of 1000, above the 201 messages either topic holds, and
  // compares the payload texts in order.
  auto check = [&](StreamStore& store) {
    for (const auto& [topic, expected] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
      const auto polled = store.poll(topic, 0, std::nullopt, 1000);
      ASSERT_TRUE(polled.has_value());
      std::vector<std::string> payloads;
      for (const auto& message : polled->messages) payloads.push_back(message.payload);
      EXPECT_EQ(payloads, *expected) << topic;
    }
  };
  {
    auto store = open_store();
    ASSERT_TRUE(store->create_topic("a", 1, "0").has_value());
    ASSERT_TRUE(store->create_topic("b", 1, "0").has_value());
    for (size_t i = 0; i < 300; ++i) {
      // Mostly small, now and then several kilobytes, twice more than a whole block.
      const size_t size = i == 100 || i == 250 ? 600'000 : i % 17 == 0 ? 5'000 + 97 * i : i % 40;
      const nlohmann::json payload = std::string(size, static_cast<char>('a' + i % 26));
      // Every third message goes to "b" (100 of them) and the rest go to "a" (200), so the topics
      // take turns. The expected texts are the JSON dumps, quotes included.
      ASSERT_TRUE(store->publish(i % 3 == 0 ? "b" : "a", payload).has_value());
      (i % 3 == 0 ? b : a).push_back(payload.dump());
    }
    // A non-string payload ends topic "a".
    ASSERT_TRUE(store->publish("a", nlohmann::json::parse(R"({"k":[true,null]})")).has_value());
    a.push_back(R"({"k":[true,null]})");
    check(*store);
  }
  // The same check after reopening, so the payloads are read back from the log files.
  check(*open_store());
}

}  // namespace
}  // namespace norvane::streaming
