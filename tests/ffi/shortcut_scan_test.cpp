// The shortcut answered from the stored records gives the same answer as the shortcut over
// the whole parsed table, on documents whose fields are missing, null, nested, beyond
// 2^53, texts that look like numbers and Unicode; LIMIT and ORDER BY edges; and one query
// recorded per table read.
#include <gtest/gtest.h>

#include "ffi/shortcut_scan.h"
#include "storage/database/database.h"
#include "support/temp_dir.h"
#include "util/json_reader.h"

namespace norvane::ffi {
namespace {

using nlohmann::json;

const char* const kDocuments[] = {
    R"({"n":1,"name":"Ann"})",
    R"({"n":9007199254740993,"name":"big"})",
    R"({"n":9007199254740992})",
    R"({"n":18446744073709551615})",
    R"({"n":18446744073709551616})",
    R"({"n":-5,"name":"neg"})",
    R"({"n":2.5})",
    R"({"n":0.30000000000000004})",
    R"({"n":null})",
    R"({"n":"42"})",
    R"({"n":"0042"})",
    R"({"n":"Ünïcode","name":"Ωmega"})",
    R"({"n":"ünïcode"})",
    R"({"n":[1,2]})",
    R"({"n":{"deep":1}})",
    R"({"n":true})",
    R"({"n":-0.0})",
    R"({"other":1})",
    R"({"N":3})",
    R"({"name":"x\"y","n":"abc"})",
    R"([1,2])",
    R"(42)",
};

// Rows stored in forms the writer would not give them (an older writer, a hand-made
// restore): the answer shows each as the writer writes it, and a row that is no JSON at
// all is passed over.
const char* const kStoredAsGiven[] = {
    R"({ "n" : 7 , "name" : "spaced" })",
    R"({"name":"unsorted","n":8})",
    R"({"n":1.50,"name":"long number"})",
    R"({"n":1E2,"name":"exponent"})",
    R"({"n":"\u0041","name":"escaped"})",
    R"({"n":9,"n":10,"name":"twice"})",
    R"({"n":11,"name":"cut off")",
};

class ShortcutScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::Database::create(dir_.file("scan.nvx"));
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    for (const char* text : kDocuments) {
      auto document = util::parse_json(text);
      ASSERT_TRUE(document.has_value()) << text;
      ASSERT_TRUE(db_->insert("docs", *document).has_value());
    }
    for (size_t i = 0; i < std::size(kStoredAsGiven); ++i) {
      ASSERT_TRUE(db_->put("docs", "docs_given_" + std::to_string(i), kStoredAsGiven[i]).has_value());
      // The same rows alone, the first of them in another form and one not JSON at all.
      ASSERT_TRUE(db_->put("given", "given_" + std::to_string(i), kStoredAsGiven[i]).has_value());
    }
  }

  std::string fast(std::string_view statement) {
    auto query = parse_select_shortcut(statement);
    EXPECT_TRUE(query.has_value()) << statement;
    auto answer = answer_select_shortcut(*db_, *query, scratch_);
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer.value_or("");
  }

  ShortcutScratch scratch_;  // shared by every read, as on one handle

  // The shortcut as it runs on the whole parsed table.
  std::string whole(std::string_view statement) {
    auto query = parse_select_shortcut(statement);
    auto rows = db_->query(query->table);
    EXPECT_TRUE(rows.has_value());
    apply_shortcut(*query, *rows);
    return shortcut_success_json(*rows);
  }

  uint64_t queries() const { return db_->monitor().stats(0).total_queries; }

  norvane::testing::TempDir dir_;
  std::unique_ptr<storage::Database> db_;
};

TEST_F(ShortcutScanTest, AnswersAsTheWholeTableDoes) {
  const char* const statements[] = {
      "SELECT * FROM docs",
      "SELECT * FROM docs WHERE n = 42",
      "SELECT * FROM docs WHERE n != 42",
      "SELECT * FROM docs WHERE n > 1",
      "SELECT * FROM docs WHERE n >= 9007199254740992",
      "SELECT * FROM docs WHERE n = 9007199254740993",
      "SELECT * FROM docs WHERE n < 0",
      "SELECT * FROM docs WHERE n <= 0",
      "SELECT * FROM docs WHERE n = 'abc'",
      "SELECT * FROM docs WHERE n = 'ABC'",
      "SELECT * FROM docs WHERE n = '0042'",
      "SELECT * FROM docs WHERE n LIKE '%code'",
      "SELECT * FROM docs WHERE n LIKE '_n%'",
      "SELECT * FROM docs WHERE name LIKE 'ω%'",
      "SELECT * FROM docs WHERE n = null",
      "SELECT * FROM docs WHERE n = true",
      "SELECT * FROM docs WHERE n = [1,2]",
      "SELECT * FROM docs WHERE n = 0.3",
      "SELECT * FROM docs WHERE n = 0",
      "SELECT * FROM docs WHERE N = 3",
      "SELECT * FROM docs WHERE name = 'x\\\"y'",
      "SELECT * FROM docs WHERE missing != 1",
      "SELECT * FROM docs WHERE n > 0 AND name = 'ann'",
      "SELECT * FROM docs WHERE n > 0 and name = 'ann'",
      "SELECT * FROM docs WHERE active",
      "SELECT * FROM docs ORDER BY n",
      "SELECT * FROM docs ORDER BY n DESC",
      "SELECT * FROM docs ORDER BY n DESC LIMIT 5",
      "SELECT * FROM docs ORDER BY missing LIMIT 4",
      "SELECT * FROM docs WHERE n > 0 ORDER BY n LIMIT 2",
      "SELECT * FROM docs WHERE n >= -5 ORDER BY n DESC LIMIT 3",
      "SELECT * FROM docs LIMIT 0",
      "SELECT * FROM docs ORDER BY n LIMIT 0",
      "SELECT * FROM docs LIMIT 3",
      "SELECT * FROM docs LIMIT 1000",
      "SELECT * FROM docs ORDER BY n LIMIT 1000",
      "SELECT * FROM docs LIMIT 5 OFFSET 2",
      "SELECT * FROM given",
      "SELECT * FROM given LIMIT 1",
      "SELECT * FROM given LIMIT 6",
      "SELECT * FROM nothing",
  };
  for (const char* statement : statements) EXPECT_EQ(fast(statement), whole(statement)) << statement;
}

// A read of the whole table is given the room the last one took: the answer stays right
// when the table has grown or shrunk since, also across a power of ten in its count.
TEST_F(ShortcutScanTest, RepeatedWholeTableReadsOfAChangingTable) {
  const char* const statement = "SELECT * FROM grow";
  EXPECT_EQ(fast(statement), whole(statement));  // no table yet
  for (const int rows : {9, 1, 100, 10, 99}) {
    int have = static_cast<int>(db_->count("grow").value_or(0));
    for (; have < rows; ++have) ASSERT_TRUE(db_->insert("grow", json{{"i", have}, {"pad", std::string(have, 'x')}}));
    auto ids = db_->query("grow");
    ASSERT_TRUE(ids.has_value());
    for (; have > rows; --have) ASSERT_TRUE(db_->remove("grow", (*ids)[static_cast<size_t>(have) - 1]["_id"].get<std::string>()));
    for (int repeat = 0; repeat < 2; ++repeat) EXPECT_EQ(fast(statement), whole(statement)) << rows;
    EXPECT_EQ(fast("SELECT * FROM grow WHERE i >= 0"), whole("SELECT * FROM grow WHERE i >= 0")) << rows;
  }
}

TEST_F(ShortcutScanTest, LimitEdges) {
  EXPECT_EQ(fast("SELECT * FROM docs LIMIT 0"), R"({"count":0,"ok":true,"rows":[]})");
  EXPECT_EQ(fast("SELECT * FROM docs LIMIT 1"), R"({"count":1,"ok":true,"rows":[{"_id":"docs_1","n":1,"name":"Ann"}]})");
  const std::string past_end = fast("SELECT * FROM docs LIMIT 100");
  // Every JSON row: the 22 inserted and all but the cut-off one of those stored as given.
  EXPECT_TRUE(past_end.starts_with(R"({"count":28,)")) << past_end;
}

TEST_F(ShortcutScanTest, TiesKeepRecordKeyByteOrder) {
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(db_->insert("users", json{{"score", i == 5 ? 1 : 7}}).has_value());
  // Every score but one ties: key byte order puts users_10 and users_11 before users_2.
  EXPECT_EQ(fast("SELECT * FROM users ORDER BY score DESC LIMIT 3"),
            R"({"count":3,"ok":true,"rows":[{"_id":"users_1","score":7},{"_id":"users_10","score":7},)"
            R"({"_id":"users_11","score":7}]})");
  EXPECT_EQ(fast("SELECT * FROM users ORDER BY score LIMIT 2"),
            R"({"count":2,"ok":true,"rows":[{"_id":"users_6","score":1},{"_id":"users_1","score":7}]})");
}

TEST_F(ShortcutScanTest, EachReadIsOneRecordedQuery) {
  for (const char* statement : {"SELECT * FROM docs", "SELECT * FROM docs LIMIT 0", "SELECT * FROM docs LIMIT 2",
                                "SELECT * FROM docs WHERE n > 1 ORDER BY n LIMIT 1", "SELECT * FROM nothing"}) {
    const uint64_t before = queries();
    fast(statement);
    EXPECT_EQ(queries(), before + 1) << statement;
  }
}

}  // namespace
}  // namespace norvane::ffi
