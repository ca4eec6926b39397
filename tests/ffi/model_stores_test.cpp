/*
 * Exercises the graph, vector, time-series and streaming stores through the C exports on the
 * handle h_ that the OpenHandleTest fixture opens. A store comes into being on first use:
 * norvane_get_engine_type turns from "Disk" to the store's kind once a node, index or series is
 * created, while subscribing alone leaves it at "Disk". Results come back as JSON text and are
 * compared after parsing. Failures return null or -1 and are checked against last_error() right
 * away.
 */
#include "ffi_fixture.h"
#include "util/json_reader.h"

namespace {

using nlohmann::json;

class ModelStores : public OpenHandleTest {
 protected:
  // Dereferences what parse_json returns, so every text handed in must be valid JSON.
  static json parsed(char* text) { return *norvane::util::parse_json(take(text)); }
};

TEST_F(ModelStores, GraphThroughTheExports) {
  EXPECT_EQ(take(norvane_get_engine_type(h_)), "Disk");
  // Node ids are handed out in order as node_1, node_2 and so on; edge ids follow the same pattern
  // from edge_1.
  EXPECT_EQ(take(norvane_create_node(h_, "person", R"({"name":"a"})")), "node_1");
  EXPECT_EQ(take(norvane_get_engine_type(h_)), "Graph");
  // Node properties that are not JSON, or not an object, are still accepted, unlike edge
  // properties below.
  EXPECT_EQ(take(norvane_create_node(h_, "person", "not json")), "node_2");
  EXPECT_EQ(take(norvane_create_node(h_, "city", "[1,2]")), "node_3");
  EXPECT_EQ(take(norvane_create_edge(h_, "knows", "node_1", "node_2", R"({"weight":2})")), "edge_1");
  // An edge between unknown nodes fails, and the message names the source node.
  EXPECT_EQ(norvane_create_edge(h_, "knows", "node_8", "node_9", "{}"), nullptr);
  EXPECT_EQ(last_error(), "Source node 'node_8' not found");
  EXPECT_EQ(norvane_create_edge(h_, "knows", "node_1", "node_2", "{bad"), nullptr);
  EXPECT_EQ(last_error().rfind("invalid JSON: ", 0), 0u);
  // Creating an existing node type again succeeds.
  EXPECT_EQ(norvane_create_node_type(h_, "person"), 0);
  EXPECT_EQ(norvane_create_node_type(h_, "person"), 0);
  EXPECT_EQ(parsed(norvane_list_nodes(h_, "city")), json::parse(R"([{"id":"node_3","node_type":"city","properties":[1,2]}])"));
  // An empty type name lists the nodes of every type: all three.
  EXPECT_EQ(parsed(norvane_list_nodes(h_, "")).size(), 3u);
  // edge_1 links node_1 to node_2 directly, giving one hop.
  const json route = parsed(norvane_shortest_path(h_, "node_1", "node_2", nullptr));
  EXPECT_EQ(route["total_hops"], 1);
  // The edge is followed only from source to target, so no route leads back from node_2.
  EXPECT_EQ(norvane_shortest_path(h_, "node_2", "node_1", ""), nullptr);
  EXPECT_EQ(last_error(), "no path from 'node_2' to 'node_1'");
  EXPECT_EQ(norvane_graph_traverse(h_, "MATC"), nullptr);
  EXPECT_EQ(last_error().rfind("parse error: ", 0), 0u);
  EXPECT_EQ(norvane_delete_node(h_, "node_1"), 0);
  EXPECT_EQ(norvane_delete_node(h_, "node_1"), -1);
  EXPECT_EQ(last_error(), "node 'node_1' not found");
  // Argument errors carry the export's name; a null handle is reported before the null type name.
  EXPECT_EQ(norvane_create_node(nullptr, "x", nullptr), nullptr);
  EXPECT_EQ(last_error(), "norvane_create_node: null handle");
  EXPECT_EQ(norvane_create_node(h_, nullptr, nullptr), nullptr);
  EXPECT_EQ(last_error(), "norvane_create_node: null type_name");
  // A lone 0xff byte is not valid UTF-8, so the type name is refused for its bytes.
  EXPECT_EQ(norvane_create_node(h_, "\xff", nullptr), nullptr);
  EXPECT_EQ(last_error(), "norvane_create_node: invalid type_name bytes");
  EXPECT_TRUE(std::filesystem::exists(path("_graph/_graph.json")));
}

TEST_F(ModelStores, VectorsThroughTheExports) {
  EXPECT_EQ(norvane_create_vector_index(h_, "docs", nullptr, 2, "L2"), 0);
  EXPECT_EQ(take(norvane_get_engine_type(h_)), "Vector");
  EXPECT_EQ(norvane_create_vector_index(h_, "bad", nullptr, 2, ""), -1);
  EXPECT_EQ(last_error(), "Unknown metric ''. Use: cosine, euclidean, dot");
  // A name with a path separator fails, and no file appears outside the store's directory.
  EXPECT_EQ(norvane_create_vector_index(h_, "../escape", nullptr, 2, nullptr), -1);
  EXPECT_FALSE(std::filesystem::exists(path("_vector_../escape.json")));
  EXPECT_EQ(take(norvane_insert_vector(h_, "docs", R"({"_id":"a","tag":1})", "[0, 0]")), "a");
  // A vector wrapped in an extra pair of brackets is read as the two-element vector [3, 4].
  EXPECT_EQ(take(norvane_insert_vector(h_, "docs", R"({"_id":"b"})", "[[3, 4]]")), "b");
  EXPECT_EQ(norvane_insert_vector(h_, "docs", "{}", "[1,2,3]"), nullptr);
  EXPECT_EQ(last_error(), "Vector dim 3 != index dim 2");
  // A blank between the brackets is read as one empty element, so the error differs from that of
  // "[]".
  EXPECT_EQ(norvane_insert_vector(h_, "docs", "{}", "[ ]"), nullptr);
  EXPECT_EQ(last_error(), "Invalid float: ''");
  EXPECT_EQ(norvane_insert_vector(h_, "docs", "{}", "[]"), nullptr);
  EXPECT_EQ(last_error(), "Empty vector literal");
  // Asked with a count of 0, the search returned both stored vectors.
  const json hits = parsed(norvane_vector_search(h_, "docs", "[0,0]", 0, nullptr));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], json::parse(R"({"id":"a","metadata":{"_id":"a","tag":1},"score":0.0})"));
  // Under L2 the distance from [0,0] to [3,4] is sqrt(9 + 16) = 5.0; the exact match "a" scores
  // 0.0 and comes first.
  EXPECT_EQ(hits[1]["score"], 5.0);
  EXPECT_EQ(parsed(norvane_list_vector_indexes(h_)),
            json::parse(R"([{"name":"docs","dim":2,"metric":"L2","count":2}])"));
  EXPECT_EQ(norvane_vector_search(h_, "nope", "[1,1]", 1, nullptr), nullptr);
  EXPECT_EQ(last_error(), "Vector index 'nope' not found");
  EXPECT_EQ(norvane_drop_vector_index(h_, "docs"), 0);
  EXPECT_EQ(norvane_drop_vector_index(h_, "docs"), -1);
  EXPECT_EQ(last_error(), "Vector index not found");
}

TEST_F(ModelStores, TimeSeriesThroughTheExports) {
  EXPECT_EQ(norvane_create_timeseries(h_, "cpu", 0), 0);
  EXPECT_EQ(take(norvane_get_engine_type(h_)), "Time-Series");
  // The text ", ts=5" inside the host value stays plain text and does not set the timestamp, which
  // stays 1.
  EXPECT_EQ(norvane_insert_measurement(h_, "cpu", R"({"ts":1,"value":0.5,"host":"a, ts=5"})"), 0);
  // A numeric string is stored as the number 1.5.
  EXPECT_EQ(norvane_insert_measurement(h_, "cpu", R"({"ts":2,"value":"1.5"})"), 0);
  EXPECT_EQ(norvane_insert_measurement(h_, "cpu", R"({"host":"a"})"), -1);
  EXPECT_EQ(last_error(), "At least one numeric field is required for a measurement.");
  // Booleans and nulls are not kept as fields, so nothing is left and a different error than for a
  // string-only object results.
  EXPECT_EQ(norvane_insert_measurement(h_, "cpu", R"({"flag":true,"v":null})"), -1);
  EXPECT_EQ(last_error(), "measurement_json must contain at least one field");
  EXPECT_EQ(norvane_insert_measurement(h_, "cpu", "[1,2]"), -1);
  EXPECT_EQ(last_error(), "measurement_json must be a JSON object");
  EXPECT_EQ(norvane_insert_measurement(h_, "nope", R"({"v":1})"), -1);
  EXPECT_EQ(last_error(), "Time-series 'nope' does not exist. Use CREATE TIMESERIES first.");
  // Both ends of the range are included: points at 1 and 2 are returned for 0 to 2.
  const json points = parsed(norvane_query_timeseries(h_, "cpu", 0, 2));
  ASSERT_EQ(points.size(), 2u);
  // timestamp_ns is the timestamp times 1e9: 1 gives 1000000000.
  EXPECT_EQ(points[0], json::parse(R"({"host":"a, ts=5","timestamp":1,"timestamp_ns":1000000000,"value":0.5})"));
  // Both points fall into the 5-second window starting at 0, so the mean is (0.5 + 1.5) / 2 = 1.0
  // over a count of 2.
  const json windows = parsed(norvane_aggregate_timeseries(h_, "cpu", 0, 10, 5, "mean"));
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]["value"], 1.0);
  EXPECT_EQ(windows[0]["count"], 2);
  // A zero window is refused before the null aggregation name is looked at.
  EXPECT_EQ(norvane_aggregate_timeseries(h_, "cpu", 0, 10, 0, nullptr), nullptr);
  EXPECT_EQ(last_error(), "window_sec must be > 0");
  // The name is matched without trimming, so the leading blank makes " avg" unknown.
  EXPECT_EQ(norvane_aggregate_timeseries(h_, "cpu", 0, 10, 5, " avg"), nullptr);
  EXPECT_EQ(last_error(), "Unknown aggregation ' avg'. Use: avg, sum, min, max, count");
  EXPECT_EQ(parsed(norvane_list_timeseries(h_))[0]["ttl_seconds"], 0);
  EXPECT_EQ(norvane_drop_timeseries(h_, "cpu"), 0);
  EXPECT_EQ(norvane_drop_timeseries(h_, "cpu"), -1);
  EXPECT_EQ(last_error(), "Time-series 'cpu' not found");
}

TEST_F(ModelStores, StreamingThroughTheExports) {
  // Subscribing to a topic that does not exist yet succeeds; the failure comes only at the poll.
  EXPECT_EQ(take(norvane_subscribe(h_, "events", nullptr, "earliest")), R"({"subscription_id":1})");
  EXPECT_EQ(take(norvane_get_engine_type(h_)), "Disk");  // subscribing opens no store
  EXPECT_EQ(norvane_poll(h_, 1, 10), nullptr);
  EXPECT_EQ(last_error(), "Stream 'events' not found");
  EXPECT_EQ(norvane_create_topic(h_, "events", 1, 0), 0);
  EXPECT_EQ(take(norvane_subscribe(h_, "events", nullptr, "latest")), R"({"subscription_id":2})");
  EXPECT_EQ(take(norvane_poll(h_, 2, 10)), "[]");
  // Offsets in a topic start at 0.
  EXPECT_EQ(take(norvane_publish(h_, "events", "42")), R"({"offset":0})");
  EXPECT_EQ(take(norvane_publish(h_, "events", "null")), R"({"offset":1})");
  // Subscription 1, started at "earliest" before the topic existed, reads both messages, and each
  // payload comes back as parsed JSON.
  const json from_start = parsed(norvane_poll(h_, 1, 0));
  ASSERT_EQ(from_start.size(), 2u);
  EXPECT_EQ(from_start[0]["payload"], 42);
  // The latest subscription that polled nothing goes on from where the topic was.
  const json latest = parsed(norvane_poll(h_, 2, 10));
  ASSERT_EQ(latest.size(), 2u);
  // A poll that returned messages moves the subscription past them, so the next one is empty.
  EXPECT_EQ(take(norvane_poll(h_, 2, 10)), "[]");
  EXPECT_EQ(norvane_commit_offset(h_, "events", "", 0), -1);
  EXPECT_EQ(last_error(), "consumer_group must not be null or empty");
  EXPECT_EQ(norvane_commit_offset(h_, "events", "g", 1), 0);
  // The group committed offset 1, and its subscriber's first read is offset 1.
  EXPECT_EQ(take(norvane_subscribe(h_, "events", "g", nullptr)), R"({"subscription_id":3})");
  const json grouped = parsed(norvane_poll(h_, 3, 10));
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_EQ(grouped[0]["offset"], 1);
  EXPECT_EQ(norvane_unsubscribe(h_, 1), 0);
  EXPECT_EQ(norvane_unsubscribe(h_, 1), -1);
  EXPECT_EQ(last_error(), "subscription 1 not found");
  // Subscription ids are not reused after an unsubscribe: the next one is 4.
  EXPECT_EQ(take(norvane_subscribe(h_, "events", nullptr, nullptr)), R"({"subscription_id":4})");
  EXPECT_EQ(norvane_drop_topic(h_, "events"), 0);
  EXPECT_EQ(norvane_drop_topic(h_, "events"), -1);
  EXPECT_EQ(last_error(), "topic 'events' not found");
}

}  // namespace

// Where a subscription's reading starts on a topic that already holds offsets 0-2: "latest"
// never replays what was published before the first poll, with a group or without; a group
// that has a position in the topic goes on from it; "earliest" starts at 0.
TEST_F(ModelStores, ASubscriptionStartsWhereItsStartAndItsGroupSay) {
  struct Case {
    const char* name;
    const char* group;
    const char* start;
    bool group_has_position;         // the group committed offset 1 before subscribing
    std::vector<int> first_poll;     // offsets of the first poll
    std::vector<int> after_publish;  // offsets of the poll after offset 3 was published
  };
  const Case cases[] = {
      {"no group, latest", nullptr, "latest", false, {}, {3}},
      {"new group, latest", "readers", "latest", false, {}, {3}},
      {"group with a position, latest", "readers", "latest", true, {1, 2}, {3}},
      {"new group, earliest", "readers", "earliest", false, {0, 1, 2}, {3}},
      {"group with a position, earliest", "readers", "EARLIEST", true, {1, 2}, {3}},
  };
  // Reduces a poll result to the list of its messages' offsets for comparison.
  auto offsets = [](const json& messages) {
    std::vector<int> out;
    for (const auto& m : messages) out.push_back(m["offset"].get<int>());
    return out;
  };
  int topic_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new topic for each case keeps the cases apart, each holding offsets 0-2.
    const std::string topic = "changes" + std::to_string(++topic_number);
    ASSERT_EQ(norvane_create_topic(h_, topic.c_str(), 1, 0), 0);
    for (const char* message : {"0", "1", "2"}) take(norvane_publish(h_, topic.c_str(), message));
    if (c.group_has_position) {
      // The position is committed before subscribing, so the subscription finds it when it is
      // made.
      ASSERT_EQ(norvane_commit_offset(h_, topic.c_str(), c.group, 1), 0);
    }
    const json subscribed = parsed(norvane_subscribe(h_, topic.c_str(), c.group, c.start));
    const uint64_t id = subscribed["subscription_id"].get<uint64_t>();
    EXPECT_EQ(offsets(parsed(norvane_poll(h_, id, 10))), c.first_poll);
    take(norvane_publish(h_, topic.c_str(), "3"));
    EXPECT_EQ(offsets(parsed(norvane_poll(h_, id, 10))), c.after_publish);
    // After both polls the subscription is at the end of the topic, so a third poll is empty.
    EXPECT_EQ(take(norvane_poll(h_, id, 10)), "[]");
  }
}
