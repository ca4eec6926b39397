/*
 * Exercises TimeSeriesStore in a fresh directory. Series definitions live in _ts_defs.json, and
 * each series' points are appended as JSON lines to _ts_<name>.ndjson. Inserted points wait in one
 * batch shared by all series until it fills or passes its byte limit, or until a flush, query or
 * drop writes it. Tests reopen the store to check what the files hold, including damaged
 * definitions and point lines, and compare queries and windowed aggregations with plain points
 * built by make_point.
 */
#include "timeseries/timeseries_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "timeseries/measurement.h"
#include "timeseries_test_support.h"

namespace norvane::timeseries {
namespace {

using testing::numbers_at;
using Store = testing::SeriesDirTest;

// Reduces points to their timestamps in returned order, so a test can check both which points a
// query picks and the order it gives them.
std::vector<int64_t> timestamps(const std::vector<MeasurementPoint>& points) {
  std::vector<int64_t> out;
  for (const auto& p : points) out.push_back(p.timestamp);
  return out;
}

TEST_F(Store, CreateListDropAndTheDefinitionsFile) {
  auto store = open_store();
  EXPECT_TRUE(store->list().empty());
  ASSERT_TRUE(store->create("cpu", "30d").has_value());
  const auto defs = store->list();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "cpu");
  EXPECT_EQ(defs[0].ttl_seconds, 30u * 86400);
  EXPECT_GT(defs[0].created_at, 1700000000);
  // The definitions file is pretty-printed JSON keyed by series name. A TTL of "30d" is stored as
  // 30 × 86400 = 2592000 seconds, and fields and tag_fields start empty.
  EXPECT_EQ(read("_ts_defs.json"), "{\n  \"cpu\": {\n    \"name\": \"cpu\",\n    \"fields\": [],\n    \"tag_fields\": [],\n"
                                   "    \"ttl_seconds\": 2592000,\n    \"created_at\": " +
                                       std::to_string(defs[0].created_at) + "\n  }\n}");
  // Dropping reports whether the series was there: true the first time, false once it is gone. The
  // definitions file is then rewritten as an empty object.
  EXPECT_EQ(store->drop_series("cpu"), true);
  EXPECT_EQ(store->drop_series("cpu"), false);
  EXPECT_EQ(read("_ts_defs.json"), "{}");
}

TEST_F(Store, CreateRefusesBadTtlsAndUnsafeNames) {
  auto store = open_store();
  // A seconds suffix is refused, and the message names the accepted forms.
  EXPECT_EQ(store->create("a", "5s"), std::unexpected("Invalid TTL '5s'. Use: 30d, 24h, 60m, or 0 (never)"));
  // Names holding a path separator, a newline or nothing but dots are each refused with the same
  // message prefix, and nothing is written for them.
  for (const std::string& name : std::vector<std::string>{"../x", "a/b", "a\\b", ".", "..", "a\nb"}) {
    auto created = store->create(name, "0");
    ASSERT_FALSE(created.has_value()) << name;
    EXPECT_TRUE(created.error().starts_with("Invalid time-series name '")) << created.error();
  }
  EXPECT_TRUE(store->list().empty());
  EXPECT_FALSE(std::filesystem::exists(path("_ts_defs.json")));
}

TEST_F(Store, RecreatingReplacesTheDefinitionAndKeepsPoints) {
  auto store = open_store();
  ASSERT_TRUE(store->create("s", "1h").has_value());
  ASSERT_TRUE(store->insert_measurement("s", numbers_at(10, {{"v", 1}})).has_value());
  // Creating an existing name again replaces its definition, here the one-hour TTL by "never"
  // (stored as 0), while the point already inserted stays queryable.
  ASSERT_TRUE(store->create("s", "never").has_value());
  EXPECT_EQ(store->list()[0].ttl_seconds, 0u);
  EXPECT_EQ(store->query("s", 0, 100).size(), 1u);
}

TEST_F(Store, InsertErrorsStoreNothing) {
  auto store = open_store();
  EXPECT_EQ(store->insert_measurement("nope", numbers_at(1, {{"v", 1}})),
            std::unexpected("Time-series 'nope' does not exist. Use CREATE TIMESERIES first."));
  ASSERT_TRUE(store->create("s", "0").has_value());
  Measurement tags_only;
  tags_only.texts = {{"host", "a"}};
  EXPECT_EQ(store->insert_measurement("s", tags_only),
            std::unexpected("At least one numeric field is required for a measurement."));
  EXPECT_TRUE(store->query("s", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()).empty());
  EXPECT_FALSE(std::filesystem::exists(path("_ts_s.ndjson")));
}

TEST_F(Store, QueryBoundsAreInclusiveAndOrderIsInsertionOrder) {
  auto store = open_store();
  ASSERT_TRUE(store->create("s", "0").has_value());
  for (int64_t t : {20, 10, 30, 10, 40}) ASSERT_TRUE(store->insert_measurement("s", numbers_at(t, {{"v", 1}})).has_value());
  // Bounds are inclusive at both ends, and results keep insertion order rather than being sorted.
  // Of 20, 10, 30, 10, 40, the range 10..30 returns 20, 10, 30, 10.
  EXPECT_EQ(timestamps(store->query("s", 10, 30)), (std::vector<int64_t>{20, 10, 30, 10}));
  EXPECT_EQ(timestamps(store->query("s", 10, 10)), (std::vector<int64_t>{10, 10}));
  EXPECT_TRUE(store->query("s", 31, 39).empty());
  EXPECT_TRUE(store->query("s", 30, 10).empty());
  EXPECT_TRUE(store->query("unknown", 0, 100).empty());
}

TEST_F(Store, QueryOnAscendingPointsUsesTheSameBounds) {
  auto store = open_store();
  ASSERT_TRUE(store->create("s", "0").has_value());
  for (int64_t t : {1, 2, 2, 3, 5}) ASSERT_TRUE(store->insert_measurement("s", numbers_at(t, {{"v", 1}})).has_value());
  // With points already ascending, the same inclusive bounds hold: both copies of 2 are returned,
  // and 4..100 catches only 5.
  EXPECT_EQ(timestamps(store->query("s", 2, 3)), (std::vector<int64_t>{2, 2, 3}));
  EXPECT_EQ(timestamps(store->query("s", 4, 100)), (std::vector<int64_t>{5}));
}

TEST_F(Store, MeasurementsSurviveReopeningInFileOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  {
    auto store = open_store();
    ASSERT_TRUE(store->create("s", "0").has_value());
    Measurement m = numbers_at(2000, {{"v", 2.5}, {"hot", inf}});
    m.texts = {{"host", "a, ts=5"}, {"n", "nan"}};
    ASSERT_TRUE(store->insert_measurement("s", m).has_value());
    ASSERT_TRUE(store->insert_measurement("s", numbers_at(1000, {{"v", -0.0}})).has_value());
  }
  // Each point is one JSON line with tags, fields and timestamp. Field names come out sorted, and
  // the text "nan" has become a numeric field. Non-finite numbers are written as the strings "inf"
  // and "NaN", and negative zero keeps its sign as -0.0.
  EXPECT_EQ(read("_ts_s.ndjson"),
            "{\"tags\":{\"host\":\"a, ts=5\"},\"fields\":{\"hot\":\"inf\",\"n\":\"NaN\",\"v\":2.5},\"timestamp\":2000}\n"
            "{\"tags\":{},\"fields\":{\"v\":-0.0},\"timestamp\":1000}\n");
  auto store = open_store();
  const auto points = store->query("s", 0, 5000);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].tags, (std::map<std::string, std::string>{{"host", "a, ts=5"}}));
  EXPECT_EQ(points[0].fields.at("hot"), inf);
  EXPECT_TRUE(std::isnan(points[0].fields.at("n")));
  EXPECT_EQ(points[0].timestamp, 2000);
  EXPECT_TRUE(std::signbit(points[1].fields.at("v")));
  // The reopened series keeps appending after the loaded points.
  ASSERT_TRUE(store->insert_measurement("s", numbers_at(3000, {{"v", 1}})).has_value());
  ASSERT_TRUE(store->flush().has_value());  // another store reads the file behind this one
  // A third store sees the two loaded points followed by the new one, so the appended line went to
  // the end of the file.
  EXPECT_EQ(timestamps(open_store()->query("s", 0, 5000)), (std::vector<int64_t>{2000, 1000, 3000}));
}

TEST_F(Store, LinesThatDoNotReadAreSkippedAtLoad) {
  {
    auto store = open_store();
    ASSERT_TRUE(store->create("s", "0").has_value());
  }
  write("_ts_s.ndjson",
        "{\"tags\":{},\"fields\":{\"v\":1},\"timestamp\":1}\n"
        "not json\n"
        "\n"
        "{\"tags\":{},\"fields\":{},\"timestamp\":2}\n"                    // no numeric field
        "{\"tags\":{},\"fields\":{\"v\":1},\"timestamp\":1.5}\n"           // fractional time
        "{\"tags\":{\"h\":1},\"fields\":{\"v\":1},\"timestamp\":3}\n"      // tag not a text
        "{\"fields\":{\"v\":1},\"timestamp\":4,\"tags\":{},\"x\":[1]}\r\n"  // member order free, extras skipped
        "{\"tags\":{},\"fields\":{\"v\":1},\"timestamp\":5");               // cut off by a crash
  auto store = open_store();
  // Only the first line and the one ended by \r\n read as points, so a carriage return before the
  // newline does not spoil a line.
  EXPECT_EQ(timestamps(store->query("s", 0, 10)), (std::vector<int64_t>{1, 4}));
  // The unfinished last line is ended before the next point goes after it.
  ASSERT_TRUE(store->insert_measurement("s", numbers_at(6, {{"v", 1}})).has_value());
  ASSERT_TRUE(store->flush().has_value());
  // Otherwise the new point would run into the cut-off text and neither would read back; here 6
  // comes back after 1 and 4.
  EXPECT_EQ(timestamps(open_store()->query("s", 0, 10)), (std::vector<int64_t>{1, 4, 6}));
}

TEST_F(Store, DroppingRemovesThePointsFile) {
  auto store = open_store();
  ASSERT_TRUE(store->create("s", "0").has_value());
  ASSERT_TRUE(store->insert_measurement("s", numbers_at(1, {{"v", 1}})).has_value());
  // Without the flush the single point would still be waiting in the batch and no points file
  // would exist yet.
  ASSERT_TRUE(store->flush().has_value());
  ASSERT_TRUE(std::filesystem::exists(path("_ts_s.ndjson")));
  EXPECT_EQ(store->drop_series("s"), true);
  EXPECT_FALSE(std::filesystem::exists(path("_ts_s.ndjson")));
  EXPECT_EQ(store->insert_measurement("s", numbers_at(1, {{"v", 1}})),
            std::unexpected("Time-series 's' does not exist. Use CREATE TIMESERIES first."));
  ASSERT_TRUE(store->create("s", "0").has_value());
  // The recreated series is empty both in memory and after reopening, so the drop removed the
  // points rather than hiding them.
  EXPECT_TRUE(store->query("s", 0, 10).empty());
  EXPECT_TRUE(open_store()->query("s", 0, 10).empty());
}

TEST_F(Store, ANewSeriesDoesNotTakeUpAnOrphanedPointsFile) {
  write("_ts_s.ndjson", "{\"tags\":{},\"fields\":{\"v\":1},\"timestamp\":1}\n");
  auto store = open_store();
  EXPECT_TRUE(store->list().empty());
  ASSERT_TRUE(store->create("s", "0").has_value());
  // A points file with no definition is not adopted: creating the series starts it with no points,
  // as a reopened store confirms.
  EXPECT_TRUE(open_store()->query("s", 0, 10).empty());
}

TEST_F(Store, AggregateUsesTheStoredPoints) {
  auto store = open_store();
  ASSERT_TRUE(store->create("s", "0").has_value());
  for (int64_t t = 0; t < 100; ++t) {
    ASSERT_TRUE(store->insert_measurement("s", numbers_at(t, {{"value", static_cast<double>(t)}})).has_value());
  }
  // Values 0..99 are split over the range 0..99 into 50-wide windows. The first window [0, 50)
  // holds 0..49 and gives 49; the second, cut to end at 99, holds 50..98 and gives 98.
  const auto rows = store->aggregate({"s", "value", std::nullopt, 0, 99, 50, WindowAggregation::Max});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].value, 49.0);
  EXPECT_EQ(rows[1].value, 98.0);  // the point at end is in no window
  EXPECT_EQ(rows[1].window_end, 99);
  // Aggregating an unknown series gives no rows rather than an error.
  EXPECT_TRUE(store->aggregate({"t", "value", std::nullopt, 0, 99, 50, WindowAggregation::Max}).empty());
}

TEST_F(Store, AFullBatchThatCannotBeWrittenRefusesFurtherPoints) {
  auto store = open_store();
  ASSERT_TRUE(store->create("s", "0").has_value());
  std::filesystem::create_directory(path("_ts_s.ndjson"));  // cannot be opened for writing, even by root
  // The points up to the full batch are taken; the write that fails keeps them waiting.
  for (int64_t t = 0; t < static_cast<int64_t>(PointBatch::kMaxPoints); ++t) {
    ASSERT_TRUE(store->insert_measurement("s", numbers_at(t, {{"v", 1}})).has_value()) << t;
  }
  // With the batch full and its write failing, the next point is refused instead of growing the
  // batch further.
  auto refused = store->insert_measurement("s", numbers_at(-1, {{"v", 1}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Cannot store measurement of time-series 's': ")) << refused.error();
  EXPECT_FALSE(store->flush().has_value());
  EXPECT_EQ(store->query("s", -1, -1).size(), 0u);
  // Once the file can be written the waiting batch goes out whole and points are taken again.
  std::filesystem::remove(path("_ts_s.ndjson"));
  // This insert first sends out the kMaxPoints waiting lines and then takes the new point, so the
  // reopened store counts kMaxPoints + 1.
  ASSERT_TRUE(store->insert_measurement("s", numbers_at(-1, {{"v", 1}})).has_value());
  ASSERT_TRUE(store->flush().has_value());
  EXPECT_EQ(open_store()->query("s", -1, 1'000'000).size(), PointBatch::kMaxPoints + 1);
}

size_t lines_in(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

struct BatchCase {
  const char* label;
  size_t points;        // inserted, one series after another in turn over `series`
  size_t tag_bytes;     // size of each point's tag text
  // Number of series s0, s1, ... the points are spread over; point i goes to series i % series.
  int series;
  size_t on_disk;       // lines in the files right after the inserts
};

TEST_F(Store, PointLinesAreWrittenWhenABatchFills) {
  const size_t full = PointBatch::kMaxPoints;
  // Four 300 KiB tags make 1200 KiB, past 1 MiB (1024 KiB), so the fourth point sends the batch
  // out and the fifth waits, leaving 4 lines on disk.
  const size_t big = 300 * 1024;  // four such points pass 1 MiB
  const BatchCase cases[] = {
      {"one point", 1, 1, 1, 0},
      {"one short of a batch", full - 1, 1, 1, 0},
      {"a full batch", full, 1, 1, full},
      {"a batch and a bit", full + 10, 1, 1, full},
      {"two series share one batch", full + 1, 1, 2, full},
      {"a megabyte fills it first", 5, big, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir_);
    auto store = open_store();
    for (int s = 0; s < c.series; ++s) ASSERT_TRUE(store->create(fmt::format("s{}", s), "0").has_value());
    for (size_t i = 0; i < c.points; ++i) {
      Measurement m = numbers_at(static_cast<int64_t>(i), {{"v", 1}});
      m.texts = {{"tag", std::string(c.tag_bytes, 'x')}};
      ASSERT_TRUE(store->insert_measurement(fmt::format("s{}", i % c.series), std::move(m)).has_value());
    }
    auto on_disk = [&] {
      size_t lines = 0;
      for (int s = 0; s < c.series; ++s) lines += lines_in(read("_ts_s" + std::to_string(s) + ".ndjson"));
      return lines;
    };
    EXPECT_EQ(on_disk(), c.on_disk);
    // A query writes whatever waits, and answers with every point either way.
    EXPECT_EQ(store->query("s0", 0, 1'000'000).size(), (c.points + c.series - 1) / c.series);
    // After a query on s0 every inserted point of every series is on disk, so the other series'
    // waiting lines were written too.
    EXPECT_EQ(on_disk(), c.points);
  }
}

TEST_F(Store, DroppingDiscardsWaitingLinesAndWritesTheOthers) {
  auto store = open_store();
  ASSERT_TRUE(store->create("gone", "0").has_value());
  ASSERT_TRUE(store->create("kept", "0").has_value());
  ASSERT_TRUE(store->insert_measurement("gone", numbers_at(1, {{"v", 1}})).has_value());
  ASSERT_TRUE(store->insert_measurement("kept", numbers_at(2, {{"v", 1}})).has_value());
  ASSERT_EQ(store->drop_series("gone"), true);
  EXPECT_FALSE(std::filesystem::exists(path("_ts_gone.ndjson")));
  EXPECT_EQ(lines_in(read("_ts_kept.ndjson")), 1u);
  // A series created again under the dropped name starts without the discarded point.
  ASSERT_TRUE(store->create("gone", "0").has_value());
  // The store is released before reopening, so the check sees the files as this store leaves them.
  store.reset();
  EXPECT_TRUE(open_store()->query("gone", 0, 10).empty());
}

struct DefinitionsFileCase {
  const char* label;
  const char* text;
  std::vector<std::pair<std::string, std::string>> expected;  // key -> listed name
};

TEST_F(Store, LoadingTheDefinitionsFile) {
  // A definition may be an object with named members, or an array of name, fields, tag_fields,
  // ttl_seconds and created_at. A missing member, negative ttl, fractional created_at, short
  // array, top-level array or trailing text each leave nothing listed.
  const DefinitionsFileCase cases[] = {
      {"as written", R"({"a": {"name": "a", "fields": ["f"], "tag_fields": [], "ttl_seconds": 5, "created_at": -1}})",
       {{"a", "a"}}},
      {"array form, key differs from name", R"({"k": ["n", [], [], 0, 7]})", {{"k", "n"}}},
      {"later duplicate wins", R"({"a": ["x", [], [], 0, 1], "a": ["y", [], [], 0, 2]})", {{"a", "y"}}},
      {"top level array", R"([])", {}},
      {"missing member", R"({"a": {"name": "a", "fields": [], "tag_fields": [], "ttl_seconds": 5}})", {}},
      {"negative ttl", R"({"a": ["a", [], [], -1, 0]})", {}},
      {"fractional created_at", R"({"a": ["a", [], [], 1, 1.5]})", {}},
      {"short array", R"({"a": ["a", [], [], 1]})", {}},
      {"trailing text", R"({} x)", {}},
  };
  for (const auto& c : cases) {
    write("_ts_defs.json", c.text);
    auto store = open_store();
    std::vector<std::pair<std::string, std::string>> got;
    // Only listed names are compared, so each case checks which definitions loaded and under what
    // name.
    for (const auto& def : store->list()) got.emplace_back(def.name, def.name);
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& [key, name] : c.expected) want.emplace_back(name, name);
    EXPECT_EQ(got, want) << c.label;
    // The identity is the key: only the key finds the series.
    for (const auto& [key, name] : c.expected) {
      // Inserting by key succeeds even where the stored name differs, as with key k and name n.
      EXPECT_TRUE(store->insert_measurement(key, numbers_at(1, {{"v", 1}})).has_value()) << c.label;
    }
  }
}

TEST_F(Store, ADefinitionsFileThatDoesNotLoadIsSetAsideNotOverwritten) {
  write("_ts_defs.json", "{ broken");
  auto store = open_store();
  EXPECT_TRUE(store->list().empty());
  // Creating a series writes a new definitions file, while the unreadable text survives unchanged
  // under a name beginning _ts_defs.json.corrupt-.
  ASSERT_TRUE(store->create("s", "0").has_value());
  int set_aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    if (entry.path().filename().string().starts_with("_ts_defs.json.corrupt-")) {
      ++set_aside;
      EXPECT_EQ(util::read_whole_file(entry.path().string()).value_or(""), "{ broken");
    }
  }
  EXPECT_EQ(set_aside, 1);
  EXPECT_EQ(open_store()->list().size(), 1u);
}

// Points are kept by shape (tag names and values, field names): points of several shapes,
// interleaved, must come back as the plain points they were made from, from memory, from
// the file after reopening, and through a grouped aggregation.
TEST_F(Store, PointsOfManyShapesComeBackAsInserted) {
  auto point = [](int64_t ts, std::vector<std::pair<std::string, double>> numbers,
                  std::vector<std::pair<std::string, std::string>> texts) {
    Measurement m = numbers_at(ts, std::move(numbers));
    m.texts = std::move(texts);
    return m;
  };
  const std::vector<Measurement> inserted = {
      point(10, {{"value", 1}}, {{"host", "a"}}),
      point(20, {{"value", 2}, {"load", 7}}, {{"host", "a"}}),
      point(30, {{"value", 3}}, {{"host", "b"}}),
      // Names and texts that run together the same way must stay apart.
      point(40, {{"value", 4}}, {{"ab", "c"}}),
      point(50, {{"value", 5}}, {{"a", "bc"}}),
      point(60, {{"load", 6}}, {{"host", "a"}}),                    // no "value"
      point(70, {{"value", 7}, {"host", 1}}, {{"host", "\"q\"\n"}}),  // a tag and a field of one name
      point(15, {{"value", 8}}, {{"host", "a"}}),                    // back in time, first shape again
      point(80, {{"value", 9}, {"value", 10}}, {{"host", "b"}, {"host", "a"}}),  // later values win
  };
  std::vector<MeasurementPoint> expected;
  {
    auto store = open_store();
    ASSERT_TRUE(store->create("s", "0").has_value());
    for (const Measurement& m : inserted) {
      ASSERT_TRUE(store->insert_measurement("s", m).has_value());
      // The expected points come from make_point on the same measurements. Each has its own
      // timestamp, so the clock value 0 is never used.
      expected.push_back(*make_point(m, 0));
    }
    EXPECT_EQ(store->query("s", 0, 100), expected);

    // Groups by the host tag with 40-wide windows over 0..100, taking the last value. The store's
    // rows must match those aggregate_windows computes from the plain points.
    const AggregationQuery by_host{"s", "value", std::string("host"), 0, 100, 40, WindowAggregation::Last};
    const auto rows = store->aggregate(by_host);
    const auto plain = aggregate_windows(by_host, expected);
    ASSERT_EQ(rows.size(), plain.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].group, plain[i].group) << i;
      EXPECT_EQ(rows[i].window_start, plain[i].window_start) << i;
      EXPECT_EQ(rows[i].value, plain[i].value) << i;
      EXPECT_EQ(rows[i].count, plain[i].count) << i;
    }
  }
  // A store loading the file must rebuild the same points, including the step back to 15 and the
  // later duplicate values.
  EXPECT_EQ(open_store()->query("s", 0, 100), expected);
}

}  // namespace
}  // namespace norvane::timeseries
