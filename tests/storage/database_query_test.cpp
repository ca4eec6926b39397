// The table query, the scan planner, the record history and the catalogue summary.
#include <gtest/gtest.h>

#include "database_test_support.h"
#include "storage/database/database.h"
#include "storage/database/record_key.h"
#include "storage/database/scan_plan.h"

namespace norvane::storage {
namespace {

using namespace std::chrono_literals;

// Each test gets a new database in its own temporary directory. dir_ is declared before db_, so
// db_ is destroyed first and the database closes before the directory is removed.
class DatabaseQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = Database::create(dir_.file("query.nvx"));
    ASSERT_TRUE(created) << created.error().to_string();
    db_ = std::move(*created);
  }
  // An update or delete as the record operations log them.
  void write_logged(WalOp op, std::string_view table, std::string_view id, std::optional<std::string_view> value,
                    std::optional<std::string_view> old_value) {
    WalEntryView entry;
    entry.op = op;
    entry.table = table;
    entry.key = id;
    entry.value = value;
    entry.old_value = old_value;
    // The entry's fields point into the caller's strings, which outlive the call. A delete has no
    // value, so an empty string is passed as the stored value.
    ASSERT_TRUE(db_->write_logged(entry, value.value_or("")));
  }

  testing::TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(DatabaseQueryTest, QueryReturnsParsedRecordsInKeyOrderAndIsMonitored) {
  ASSERT_TRUE(db_->put("users", "users_2", R"({"n":2})"));
  ASSERT_TRUE(db_->put("users", "users_10", R"({"n":10})"));
  ASSERT_TRUE(db_->put("users", "users_3", "not json"));
  ASSERT_TRUE(db_->put("users", "users_4", ""));
  // Keys compare bytewise, so users_10 sorts before users_2. The non-JSON and empty values are
  // skipped, which leaves two rows with n=10 first.
  auto rows = db_->query("users");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0]["n"], 10);
  EXPECT_EQ((*rows)[1]["n"], 2);

  auto empty = db_->query("never_used");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  const auto stats = db_->monitor().stats(0);
  EXPECT_EQ(stats.total_queries, 6u) << "four puts and two queries";
}

TEST_F(DatabaseQueryTest, QueryOfTheCatalogueTableLeavesOutBinaryRows) {
  ASSERT_TRUE(db_->save_catalogue());
  // The query must leave out both the catalogue rows just saved and this one-byte value, so the
  // result is empty.
  ASSERT_TRUE(db_->put("_sys_metadata", "_fts:word:users:users_1", "\x01"));
  auto rows = db_->query(kMetadataTable);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(DatabaseQueryTest, TimeoutIsTestedBeforeEachRow) {
  // A zero timeout still succeeds on an empty table, because the deadline is tested only before
  // each row and there is no row to test.
  auto empty = db_->query("t", 0ns);
  EXPECT_TRUE(empty);
  ASSERT_TRUE(db_->put("t", "t_1", "{}"));
  auto timed_out = db_->query("t", 0ns);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().to_string(), "Validation error: Query timeout exceeded: 0ns");
}

TEST(DurationTextTest, UnitsAndFractions) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0ns"},       {999ns, "999ns"},     {1500ns, "1.5µs"},   {250ms, "250ms"},
      {1500us, "1.5ms"},  {2s, "2s"},           {1500ms, "1.5s"},    {1'000'000'001ns, "1.000000001s"},
  };
  // Values under a microsecond print in ns, 1500ns becomes 1.5µs, and 1'000'000'001ns keeps all
  // nine fraction digits.
  for (const auto& [duration, text] : cases) EXPECT_EQ(duration_text(duration), text);
}

TEST(ScanPlanTest, ChoosesByEstimatedCost) {
  struct Case {
    std::optional<uint64_t> rows;  // statistics entry for the table
    std::vector<std::string> candidates;
    bool filter;
    ScanPlan::Kind kind;
    double cost;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, false, ScanPlan::Kind::TableScan, 1000.0},
      {std::nullopt, {"idx"}, false, ScanPlan::Kind::IndexScan, 100.0},
      {1000, {"idx"}, false, ScanPlan::Kind::IndexScan, 509.9657842846621},
      {1000, {"idx"}, true, ScanPlan::Kind::IndexScan, 59.965784284662085},
      {1000, {}, true, ScanPlan::Kind::TableScan, 500.0},
      {4, {"idx"}, false, ScanPlan::Kind::TableScan, 4.0},
      {5, {"idx"}, false, ScanPlan::Kind::IndexScan, 4.821928094887362},
  };
  // With statistics, the expected costs fit rows/2 for a table scan without a filter and rows/2 +
  // log2(rows) for an index scan, or rows/20 + log2(rows) with a filter. For example, 1000 rows
  // gives 500 + 9.9658 = 509.9658. At 4 rows both plans cost 4, and the tie keeps the table scan;
  // at 5 rows the index costs 4.82 against 5 and is chosen.
  for (const auto& c : cases) {
    TableStatisticsMap stats;
    if (c.rows) stats["t"] = TableStatistics{*c.rows};
    const std::optional<std::string> filter = c.filter ? std::optional<std::string>("x > 1") : std::nullopt;
    const ScanPlan plan = ScanPlan::table_scan(stats, "t", c.candidates, filter);
    EXPECT_EQ(plan.kind, c.kind) << c.rows.value_or(0);
    EXPECT_DOUBLE_EQ(plan.current_cost(), c.cost) << c.rows.value_or(0);
    if (plan.kind == ScanPlan::Kind::IndexScan) {
      EXPECT_EQ(plan.index, "idx");
    }
  }
  TableStatisticsMap stats{{"t", TableStatistics{1000}}};
  const ScanPlan plan = ScanPlan::table_scan(stats, "t", {"first", "second"}, std::nullopt);
  // Both candidates cost the same, so the first one is kept and the second does not replace it.
  EXPECT_EQ(plan.index, "first") << "a tie keeps the current plan";
}

TEST_F(DatabaseQueryTest, HistoryListsTheRecordsLogSinceTheLastSync) {
  ASSERT_TRUE(db_->put("users", "users_1", R"({"v":1})"));
  // Same key in another table: it must not appear in the users history.
  ASSERT_TRUE(db_->put("other", "users_1", R"({"other":true})"));
  write_logged(WalOp::Update, "users", "users_1", R"({"v":2})", R"({"v":1})");
  write_logged(WalOp::Delete, "users", "users_1", std::nullopt, R"({"v":2})");

  // The history holds an insert, an update and a delete. Each entry's previous data is the data of
  // the entry before it, and the log sequence numbers increase.
  const auto history = db_->get_history("users", "users_1");
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0]["op"], "INSERT");
  EXPECT_TRUE(history[0]["prev_data"].is_null());
  EXPECT_EQ(history[1]["op"], "UPDATE");
  EXPECT_EQ(history[1]["prev_data"], history[0]["data"]);
  EXPECT_EQ(history[2]["op"], "DELETE");
  EXPECT_TRUE(history[2]["data"].is_null());
  EXPECT_LT(history[0]["lsn"].get<uint64_t>(), history[1]["lsn"].get<uint64_t>());
  auto deleted = db_->get("users", "users_1");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);

  ASSERT_TRUE(db_->sync());
  // A sync ends the window the history reads, so the same record then has no entries.
  EXPECT_TRUE(db_->get_history("users", "users_1").empty());
}

TEST_F(DatabaseQueryTest, HistoryShowsValuesThatAreNotJsonAsNull) {
  ASSERT_TRUE(db_->put("raw", "r", "not json"));
  const auto history = db_->get_history("raw", "r");
  ASSERT_EQ(history.size(), 1u);
  // A value that is not JSON still gets a history entry, with null data.
  EXPECT_TRUE(history[0]["data"].is_null());
}

TEST_F(DatabaseQueryTest, TotalRecordsSummarisesTheCatalogue) {
  EXPECT_EQ(db_->total_records(), (DatabaseStats{0, 0, 409'600, 4096}));
  ASSERT_TRUE(db_->put("a", "a_1", "{}"));
  ASSERT_TRUE(db_->put("a", "a_2", "{}"));
  ASSERT_TRUE(db_->put("b", "b_1", "{}"));
  // Putting an empty value on b_1 takes it out of the record total, which is 2 rather than 3,
  // while table b still counts as a table.
  ASSERT_TRUE(db_->put("b", "b_1", ""));
  const DatabaseStats stats = db_->total_records();
  EXPECT_EQ(stats.table_count, 2u);
  EXPECT_EQ(stats.total_records, 2u);
}

TEST(CatalogueCodecTest, RowsRoundTrip) {
  const TableSet tables{"users", "orders"};
  // The extremes UINT64_MAX and -1 check that the full range of each value type round-trips.
  const AutoIdMap ids{{"users", 7}, {"orders", UINT64_MAX}};
  const RowCountMap counts{{"users", 3}, {"orders", -1}};
  EXPECT_EQ(decode_table_set(encode_table_set(tables)), tables);
  EXPECT_EQ(decode_auto_ids(encode_auto_ids(ids)), ids);
  EXPECT_EQ(decode_row_counts(encode_row_counts(counts)), counts);
  // A count the input cannot hold is refused before anything is reserved.
  std::string huge(8, '\xff');
  EXPECT_FALSE(decode_table_set(huge));
  // Cutting the encoded map to 20 bytes leaves a count that the bytes left cannot hold, so
  // decoding fails.
  EXPECT_FALSE(decode_auto_ids(encode_auto_ids(ids).substr(0, 20)));
}

TEST(DatabaseIndexLoadTest, IndexDefinitionsAreBuiltFromTheirTables) {
  testing::TempDir dir;
  const std::string path = dir.file("indexes.nvx");
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->put("users", "users_1", R"({"_id":"users_1","city":"Oslo"})"));
    ASSERT_TRUE((*db)->put("users", "users_2", R"({"_id":"users_2","city":"Oslo"})"));
    ASSERT_TRUE((*db)->put("users", "users_3", R"({"city":"Oslo"})"));  // no "_id": not indexed
    // Writes the index definition row directly. The index is built from the table's rows on the
    // reopen, and the lookup key is the JSON text of the value.
    ASSERT_TRUE((*db)->put(kMetadataTable, kIndexesRow,
                           R"([{"name":"by_city","table":"users","columns":["city"],"index_type":"Hash","unique":false}])"));
  }
  auto db = Database::open(path);
  ASSERT_TRUE(db);
  // Only the two records with an _id are indexed, so the lookup finds 2 of the 3 Oslo rows.
  EXPECT_EQ((*db)->indexes().lookup("by_city", "\"Oslo\"").size(), 2u);

  ASSERT_TRUE((*db)->put(kMetadataTable, kIndexesRow, "[not json"));
  // Closes the database so the unreadable definition row is what the next open reads.
  db->reset();
  db = Database::open(path);
  ASSERT_TRUE(db) << "an unreadable definition list does not stop the open";
  EXPECT_TRUE((*db)->indexes().empty());
}

TEST_F(DatabaseQueryTest, TransactionsAreBookkeepingOnly) {
  ASSERT_TRUE(db_->put("t", "t_1", R"({"v":1})"));
  auto txn = db_->transactions().begin(1);
  ASSERT_TRUE(txn);
  EXPECT_EQ(txn->id, 1u);
  ASSERT_TRUE(db_->transactions().record_write(txn->id, "t:t_1", R"({"v":2})"));
  ASSERT_TRUE(db_->transactions().abort(txn->id));
  // The value given to record_write never reaches the table: after the abort the stored record is
  // still v 1, and the aborted id can no longer be committed.
  auto value = db_->get_raw("t", "t_1");
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, R"({"v":1})");
  EXPECT_FALSE(db_->transactions().commit(txn->id));
}

}  // namespace
}  // namespace norvane::storage
