// Record keys and the low-level row access.
#include <gtest/gtest.h>

#include "database_test_support.h"
#include "storage/database/database.h"
#include "storage/database/record_key.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace norvane::storage {
namespace {

// Each test gets its own database, created fresh in a temporary directory that is removed with its
// contents.
class DatabaseRowsTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE inside SetUp ends the test before its body runs when create fails, and it prints
  // the error text.
  void SetUp() override {
    auto created = Database::create(dir_.file("rows.nvx"));
    ASSERT_TRUE(created) << created.error().to_string();
    db_ = std::move(*created);
  }
  // Returns a row's stored bytes without parsing them. A failing get_raw adds a non-fatal failure
  // and yields nullopt, so a lookup error and an absent row both come back as nullopt.
  std::optional<std::string> raw(std::string_view table, std::string_view id) {
    auto v = db_->get_raw(table, id);
    EXPECT_TRUE(v);
    return v ? *v : std::nullopt;
  }

  testing::TempDir dir_;
  // Declared after dir_, so it is destroyed first: the database is closed before its directory is
  // removed.
  std::unique_ptr<Database> db_;
};

// The expectations fix the engine-table rule as a "_sys_" prefix: "_sys_" alone counts, and "_sys"
// without the trailing underscore does not.
TEST(RecordKeyTest, KeysAndEngineTables) {
  EXPECT_EQ(record_key("users", "users_1"), "users:users_1");
  EXPECT_TRUE(is_engine_table("_sys_metadata"));
  EXPECT_TRUE(is_engine_table("_sys_"));
  EXPECT_FALSE(is_engine_table("_sys"));
  EXPECT_FALSE(is_engine_table("sys_x"));
}

// One rejected put, with the exact validation message it must produce.
struct RefusedPut {
  std::string table;
  std::string id;
  std::string message;
};

// Checks that a refusal happens before anything is logged: an empty get_history for the refused
// key shows that no log record was written.
TEST_F(DatabaseRowsTest, RefusedPutsLeaveNoLogRecordAndNoRow) {
  // The 1024-byte limit covers the whole record key, not just the id: "users:" is 6 bytes, so an
  // id of 1019 bytes gives 6 + 1019 = 1025.
  const std::vector<RefusedPut> cases = {
      {"a:b", "x", "Table name 'a:b' must not contain ':'"},
      {"users", "a:b", "Key must not contain ':'"},
      {"users", std::string(1019, 'k'), "Key of 1025 bytes exceeds the 1024-byte limit"},
  };
  for (const auto& c : cases) {
    auto put = db_->put(c.table, c.id, "1");
    ASSERT_FALSE(put) << c.message;
    EXPECT_EQ(put.error().kind(), DbErrorKind::Validation);
    EXPECT_EQ(put.error().message(), c.message);
    EXPECT_TRUE(db_->get_history(c.table, c.id).empty()) << c.message;
  }
  // By the same count, 6 + 1018 = 1024 is exactly at the limit and is accepted.
  EXPECT_TRUE(db_->put("users", std::string(1018, 'k'), "1")) << "a key of exactly 1024 bytes";
  // The colon check does not apply to engine tables, whose ids carry colons.
  EXPECT_TRUE(db_->put("_sys_metadata", "_fts:word:users:users_1", "\x01")) << "engine tables may use colons";
}

// kMaxValueBytes is 16777216 bytes, so one byte more gives the 16777217 in the message; the value
// of exactly that size is kept whole.
TEST_F(DatabaseRowsTest, ValueLimitIsSixteenMebibytes) {
  std::string value(kMaxValueBytes, 'v');
  EXPECT_TRUE(db_->put("blobs", "exact", value));
  value.push_back('v');
  auto put = db_->put("blobs", "over", value);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().to_string(), "Validation error: Value size 16777217 bytes exceeds 16 MB limit");
  EXPECT_TRUE(db_->get_history("blobs", "over").empty());
  EXPECT_EQ(raw("blobs", "exact")->size(), kMaxValueBytes);
}

// After the first tree write, the test expects the root at page 100 and a page count of 101. The
// cached page 0 already holds the new header, but the file does not until flush_pages writes its
// first 4096 bytes.
TEST_F(DatabaseRowsTest, FirstPutRewritesPageZero) {
  ASSERT_TRUE(db_->put("users", "users_1", R"({"a":1})"));
  EXPECT_EQ(db_->header().root_page, 100u);
  EXPECT_EQ(db_->header().page_count, 101u);
  const auto cached = db_->file().page(0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cached.data()), cached.size()), db_->header().encode_page());
  EXPECT_EQ(db_->header().shutdown_mark, 1u) << "the first tree write marks the session unclean";
  EXPECT_EQ(testing::read_file(dir_.file("rows.nvx"))[20], '\0') << "the file sees the mark at the next flush";
  ASSERT_TRUE(db_->flush_pages());
  EXPECT_EQ(testing::read_file(dir_.file("rows.nvx")).substr(0, 4096), db_->header().encode_page());
}

// A second put replaces the row. An empty value deletes it: get then succeeds with no record, the
// raw bytes are "", and scan_table leaves the row out.
TEST_F(DatabaseRowsTest, PutReplacesAndEmptyValueDeletes) {
  ASSERT_TRUE(db_->put("users", "users_1", R"({"v":1})"));
  ASSERT_TRUE(db_->put("users", "users_1", R"({"v":2})"));
  auto got = db_->get("users", "users_1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got)["v"], 2);

  ASSERT_TRUE(db_->put("users", "users_1", ""));
  got = db_->get("users", "users_1");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(raw("users", "users_1"), "");
  auto rows = db_->scan_table("users");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

// put stores bytes without checking that they are JSON, so the Json error only appears on get. An
// id that was never written is a success that holds no value.
TEST_F(DatabaseRowsTest, GetOfBytesThatAreNotJsonIsAJsonError) {
  ASSERT_TRUE(db_->put("t", "bad", "{not json"));
  auto got = db_->get("t", "bad");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), DbErrorKind::Json);
  auto missing = db_->get("t", "never");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// The record text handed out (get_text) is what reading the record and writing it again
// gives, whether the stored bytes are handed out as they are or read first.
TEST_F(DatabaseRowsTest, RecordTextIsTheRecordWrittenAgain) {
  // The reference answer: parse through get, then write the result with util::to_json_text. Errors
  // and absent rows are passed through unchanged.
  auto reading_path = [&](std::string_view table, std::string_view id) -> DbResult<std::optional<std::string>> {
    auto record = db_->get(table, id);
    if (!record) return std::unexpected(record.error());
    if (!*record) return std::optional<std::string>{};
    return std::optional<std::string>(util::to_json_text(**record));
  };
  // Both paths must agree on success or failure. On failure they must agree on the error kind and
  // on the full message text.
  auto same_answer = [&](std::string_view table, std::string_view id) {
    auto text = db_->get_text(table, id);
    auto expected = reading_path(table, id);
    ASSERT_EQ(text.has_value(), expected.has_value()) << id;
    if (text) {
      EXPECT_EQ(*text, *expected) << id;
    } else {
      EXPECT_EQ(text.error().kind(), expected.error().kind()) << id;
      EXPECT_EQ(text.error().to_string(), expected.error().to_string()) << id;
    }
  };
  // Stored by insert, as callers store records.
  const std::vector<std::string> documents = {
      R"({"name":"Ann","age":30.0,"big":1e20,"small":1e-7,"neg":-0.0,"n":-12,"u":18446744073709551615})",
      R"({"city":"Zürich","text":"日本語 😀","esc":"tab\t quote\" back\\ nl\n \u0001 \u00e9 \/"})",
      R"({"nested":{"z":[1,2,{"y":null,"x":true}],"a":{}},"list":[],"_id":"caller's"})",
      R"([3,"array records keep no id"])",
      R"("a string")",
      R"({"k\"ey":1,"key":2})",
  };
  std::vector<std::string> ids;
  for (const auto& text : documents) {
    auto document = util::parse_json(text);
    ASSERT_TRUE(document) << text;
    auto id = db_->insert("docs", *document);
    ASSERT_TRUE(id) << id.error().to_string();
    ids.push_back(*id);
  }
  for (const auto& id : ids) same_answer("docs", id);
  // The generated "_id" is added, keys come out sorted, and numbers keep their written form: 30.0,
  // 1e20, 1e-7, -0.0 and the largest uint64 value.
  auto first = db_->get_text("docs", ids[0]);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, R"({"_id":"docs_1","age":30.0,"big":1e20,"n":-12,"name":"Ann","neg":-0.0,"small":1e-7,)"
                     R"("u":18446744073709551615})");

  // Stored in other forms (older files, hand-made rows): the same answer as before.
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"spaced", R"({ "b" : 1 , "a" : [ 1 , 2 ] })"},
      {"unsorted", R"({"b":1,"a":2})"},
      {"twice", R"({"a":1,"a":2})"},
      {"exponent", R"({"a":1E5,"b":30.00,"c":-0})"},
      {"escaped", R"(["\u0041\/"])"},
      {"not_json", "{not json"},
      {"broken_utf8", "\"\xc3\x28\""},
      {"trailing", "{} {}"},
  };
  // These rows go in through put and bypass insert, so not-JSON, broken UTF-8 and trailing-text
  // rows must fail on get_text with the same error as get.
  for (const auto& [id, bytes] : stored) {
    ASSERT_TRUE(db_->put("other", id, bytes));
    same_answer("other", id);
  }
  // Spaces are dropped and keys sorted: { "b" : 1 , "a" : [ 1 , 2 ] } becomes {"a":[1,2],"b":1}.
  auto spaced = db_->get_text("other", "spaced");
  ASSERT_TRUE(spaced && *spaced);
  EXPECT_EQ(**spaced, R"({"a":[1,2],"b":1})");

  // Absent, deleted and engine rows.
  same_answer("docs", "never");
  ASSERT_TRUE(db_->put("other", "gone", ""));
  same_answer("other", "gone");
  ASSERT_TRUE(db_->put("_sys_metadata", "_fts:word:docs:docs_1", "\x01"));
  same_answer("_sys_metadata", "_fts:word:docs:docs_1");
}

// Ids compare by bytes, so "users_10" comes before "users_2" because '1' < '2' at the seventh
// byte. Rows of "users2" and "user" must not leak into the scan.
TEST_F(DatabaseRowsTest, ScanIsInKeyByteOrderAndStaysInsideItsTable) {
  for (const char* id : {"users_2", "users_10", "users_1"}) ASSERT_TRUE(db_->put("users", id, "{}"));
  ASSERT_TRUE(db_->put("users2", "x", "{}"));
  ASSERT_TRUE(db_->put("user", "y", "{}"));
  auto rows = db_->scan_table("users");
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (auto& [id, value] : *rows) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"users_1", "users_10", "users_2"}));
}

// put registers a user table at once, but _sys_metadata is listed only once save_catalogue has
// written it.
TEST_F(DatabaseRowsTest, PutRegistersTablesAndEngineTablesAfterASave) {
  ASSERT_TRUE(db_->put("orders", "o", "{}"));
  auto tables = db_->list_tables();
  EXPECT_EQ(tables, std::vector<std::string>{"orders"});
  ASSERT_TRUE(db_->save_catalogue());
  tables = db_->list_tables();
  EXPECT_NE(std::find(tables.begin(), tables.end(), "_sys_metadata"), tables.end());
}

TEST_F(DatabaseRowsTest, PutIsRecordedInTheMonitor) {
  ASSERT_TRUE(db_->put("orders", "o", "{}"));
  EXPECT_EQ(db_->monitor().stats(0).total_queries, 1u);
}

// Keys come out sorted and the text is compact, with no spaces.
TEST_F(DatabaseRowsTest, OldValueJsonIsCompact) {
  EXPECT_EQ(Database::old_value_json(nlohmann::json{{"b", 1}, {"a", 2.5}}), R"({"a":2.5,"b":1})");
}

}  // namespace
}  // namespace norvane::storage
