// The public header is the host's contract. Every export it declares has a comment that
// states the answer on success ("Returns") and on failure ("Fails", or "Never fails"), and
// every JSON example in it (a comment line "Example: <json>") is what the library answers:
// the test plays the situation the examples describe, collects each export's answers, and
// requires each example to equal one of them and each export answering JSON to have one.
// Members whose values no host controls (times, the paths a host passed, log positions)
// must agree in type only.
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ffi/ffi_fixture.h"
#include "ffi/public_header.h"

namespace {

using norvane::testing::declared_exports;
using norvane::testing::public_header_text;
using Json = nlohmann::ordered_json;

const std::set<std::string> kVolatileMembers = {"created_at", "timestamp_ms", "last_modified", "file_path", "dest",
                                                "lsn"};

// The JSON with the volatile members' values replaced by their type, keys kept in order.
Json comparable(Json value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      member = kVolatileMembers.contains(key) ? Json(std::string("<") + member.type_name() + ">")
                                              : comparable(member);
    }
  } else if (value.is_array()) {
    for (auto& item : value) item = comparable(item);
  }
  return value;
}

// The texts after "Example:" in a contract comment, one per line.
std::vector<std::string> examples_in(const std::string& comment) {
  std::vector<std::string> out;
  static constexpr std::string_view kMark = "Example: ";
  for (size_t at = comment.find(kMark); at != std::string::npos; at = comment.find(kMark, at + 1)) {
    const size_t start = at + kMark.size();
    const size_t end = comment.find('\n', start);
    out.push_back(comment.substr(start, end == std::string::npos ? std::string::npos : end - start));
  }
  return out;
}

class HeaderContract : public FfiTest {
 protected:
  // Every JSON answer of the situation the header's examples describe, by export.
  std::map<std::string, std::vector<std::string>> play_the_examples() {
    std::map<std::string, std::vector<std::string>> answers;
    auto keep = [&](const char* name, char* answer) {
      answers[name].push_back(take(answer));
      if (answer == nullptr) ADD_FAILURE() << name << ": " << last_error();
    };
    auto ok = [&](const char* what, int32_t status) { EXPECT_EQ(status, 0) << what << ": " << last_error(); };

    NorvaneHandle* h = norvane_open(path("app.nvx").c_str());
    EXPECT_EQ(take(norvane_insert(h, "notes", R"({"title":"Hello world","words":2})")), "notes_1");
    EXPECT_EQ(take(norvane_insert(h, "notes", R"({"title":"Second note","words":5})")), "notes_2");
    keep("norvane_list_tables", norvane_list_tables(h));
    keep("norvane_get", norvane_get(h, "notes", "notes_1"));
    keep("norvane_search", norvane_search(h, nullptr, "hello note"));
    keep("norvane_get_history", norvane_get_history(h, "notes", "notes_1"));
    keep("norvane_query", norvane_query(h, "SELECT * FROM notes WHERE words > 4"));
    keep("norvane_query", norvane_query(h, ""));
    keep("norvane_query_safe", norvane_query_safe(h, "SELECT * FROM notes WHERE title = ?1", R"(["Second note"])"));
    keep("norvane_verify_integrity", norvane_verify_integrity(h));

    EXPECT_EQ(take(norvane_create_node(h, "city", R"({"name":"Oslo"})")), "node_1");
    keep("norvane_list_nodes", norvane_list_nodes(h, "city"));
    EXPECT_EQ(take(norvane_create_node(h, "city", R"({"name":"Bergen"})")), "node_2");
    EXPECT_EQ(take(norvane_create_edge(h, "road", "node_1", "node_2", R"({"weight":2.5})")), "edge_1");
    keep("norvane_graph_traverse", norvane_graph_traverse(h, "MATCH (a:city)-[r:road]->(b:city) RETURN a, r, b"));
    keep("norvane_shortest_path", norvane_shortest_path(h, "node_1", "node_2", nullptr));

    ok("create_vector_index", norvane_create_vector_index(h, "embeddings", nullptr, 3, nullptr));
    EXPECT_EQ(take(norvane_insert_vector(h, "embeddings", R"({"_id":"n1","note":"notes_1"})", "[1, 0, 0]")), "n1");
    EXPECT_EQ(take(norvane_insert_vector(h, "embeddings", R"({"_id":"n2"})", "[0, 1, 0]")), "n2");
    keep("norvane_list_vector_indexes", norvane_list_vector_indexes(h));
    keep("norvane_vector_search", norvane_vector_search(h, "embeddings", "[1, 0, 0]", 2, nullptr));

    ok("create_timeseries", norvane_create_timeseries(h, "edits", 86400));
    ok("insert_measurement", norvane_insert_measurement(h, "edits", R"({"ts":3600,"value":4,"host":"a"})"));
    ok("insert_measurement", norvane_insert_measurement(h, "edits", R"({"ts":5400,"value":6})"));
    keep("norvane_list_timeseries", norvane_list_timeseries(h));
    keep("norvane_query_timeseries", norvane_query_timeseries(h, "edits", 0, 7200));
    keep("norvane_aggregate_timeseries", norvane_aggregate_timeseries(h, "edits", 0, 10800, 3600, "sum"));

    ok("create_topic", norvane_create_topic(h, "changes", 1, 0));
    keep("norvane_list_topics", norvane_list_topics(h));
    keep("norvane_publish", norvane_publish(h, "changes", R"({"note":"notes_1"})"));
    keep("norvane_subscribe", norvane_subscribe(h, "changes", nullptr, "earliest"));
    keep("norvane_poll", norvane_poll(h, 1, 10));
    norvane_close(h);

    // A database that was only created: its file is as a create leaves it.
    NorvaneHandle* fresh = norvane_open(path("fresh.nvx").c_str());
    keep("norvane_backup", norvane_backup(fresh, path("backup/fresh.nvx").c_str()));
    keep("norvane_watchdog", norvane_watchdog(path("fresh.nvx").c_str()));
    norvane_close(fresh);

    NorvaneHandle* ram = norvane_create_ram_db(path("ram.nvx").c_str(), 1088);
    keep("norvane_memory_usage", norvane_memory_usage(ram));
    norvane_close(ram);

    EXPECT_EQ(norvane_list_tables(nullptr), nullptr);
    auto keep_record = [&](const char* name, const char* record) {
      answers[name].push_back(record != nullptr ? record : "<null>");
    };
    keep_record("norvane_last_error_json", norvane_last_error_json());
    keep_record("norvane_get_error_details", norvane_get_error_details());
    return answers;
  }
};

TEST_F(HeaderContract, EveryExportStatesItsAnswers) {
  const auto exports = declared_exports(public_header_text());
  ASSERT_FALSE(exports.empty());
  for (const auto& declared : exports) {
    SCOPED_TRACE(declared.name);
    ASSERT_FALSE(declared.comment.empty()) << "no comment right above the declaration";
    EXPECT_NE(declared.comment.find("Returns"), std::string::npos) << "says nothing of its answer on success";
    EXPECT_TRUE(declared.comment.find("Fails") != std::string::npos ||
                declared.comment.find("Never fails") != std::string::npos)
        << "says nothing of its failures";
  }
}

TEST_F(HeaderContract, EveryJsonExampleIsWhatTheLibraryAnswers) {
  const auto answers = play_the_examples();
  std::set<std::string> with_examples;
  for (const auto& declared : declared_exports(public_header_text())) {
    const auto examples = examples_in(declared.comment);
    if (examples.empty()) continue;
    with_examples.insert(declared.name);
    SCOPED_TRACE(declared.name);
    const auto live = answers.find(declared.name);
    ASSERT_NE(live, answers.end()) << "an example the test does not play";
    for (const auto& example : examples) {
      const Json expected = Json::parse(example, nullptr, false);
      ASSERT_FALSE(expected.is_discarded()) << "not JSON: " << example;
      bool found = false;
      for (const auto& answer : live->second) {
        const Json got = Json::parse(answer, nullptr, false);
        found = found || (!got.is_discarded() && comparable(got).dump() == comparable(expected).dump());
      }
      EXPECT_TRUE(found) << "example: " << example << "\nthe library answered: "
                         << ::testing::PrintToString(live->second);
    }
  }
  for (const auto& [name, ignored] : answers) EXPECT_TRUE(with_examples.contains(name)) << name << " has no example";
}

// The version macros come with norvane_db.h itself (the build reads its numbers from
// there), the integer version usable in #if, and they name the library that is loaded.
#if !defined(NORVANE_VERSION_NUMBER) || NORVANE_VERSION_NUMBER < 1000000
#error "norvane_db.h defines no integer version usable in #if"
#endif

TEST(HeaderVersion, TheMacrosNameTheLoadedLibrary) {
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(std::sscanf(norvane_version(), "%u.%u.%u", &major, &minor, &patch), 3) << norvane_version();
  EXPECT_STREQ(norvane_version(), NORVANE_VERSION_STRING);
  EXPECT_EQ(major, NORVANE_VERSION_MAJOR);
  EXPECT_EQ(minor, NORVANE_VERSION_MINOR);
  EXPECT_EQ(patch, NORVANE_VERSION_PATCH);
  EXPECT_EQ(NORVANE_VERSION_NUMBER, major * 1000000 + minor * 1000 + patch);
}

}  // namespace
