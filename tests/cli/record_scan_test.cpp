// SELECT, UPDATE and DELETE read from the stored records answer as the same steps over the
// whole parsed table do (WHERE, aggregates, ORDER BY, LIMIT), on documents whose fields are
// missing, null, nested, beyond 2^53, texts that look like numbers and Unicode; and every
// kind of read is one recorded query.
#include <gtest/gtest.h>

#include <span>

#include <fmt/format.h>

#include "cli/lexer.h"
#include "cli/order.h"
#include "cli/parser.h"
#include "cli/record_scan.h"
#include "cli/shell.h"
#include "cli/table_view.h"
#include "cli/where.h"
#include "query/aggregation.h"
#include "query/join.h"
#include "storage/database/database.h"
#include "support/temp_dir.h"
#include "util/json_reader.h"

namespace norvane::cli {
namespace {

using nlohmann::json;

const char* const kDocuments[] = {
    R"({"n":1,"name":"Ann","price":3})",
    R"({"n":9007199254740993,"name":"big","PRICE":1.5})",
    R"({"n":9007199254740992,"Price":2})",
    R"({"n":18446744073709551616})",
    R"({"n":-5,"name":"neg"})",
    R"({"n":2.5,"price":"7"})",
    R"({"n":null,"price":null})",
    R"({"n":"42"})",
    R"({"n":"7.0"})",
    R"({"n":"Ünïcode","name":"Ωmega"})",
    R"({"n":"ünïcode","name":"omega"})",
    R"({"n":[1,2]})",
    R"({"n":{"deep":1}})",
    R"({"n":true})",
    R"({"n":-0.0})",
    R"({"other":1})",
    R"([1,2])",
    R"(42)",
};

// Lexes and parses the text, records a failure that names the text if parsing fails, and takes the
// Select alternative of the parsed statement.
SelectStatement parse_select(std::string_view text) {
  auto statement = parse_statement(Lexer(text).tokenize());
  EXPECT_TRUE(statement.has_value()) << text;
  return std::get<stmt::Select>(*statement).select;
}

class RecordScanTest : public ::testing::Test {
 protected:
  // Each test starts from a new database file in its own temporary directory. Every document in
  // kDocuments is inserted into "docs" in array order, so the two documents that are not objects
  // are stored too.
  void SetUp() override {
    auto db = storage::Database::create(dir_.file("scan.nvx"));
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    for (const char* text : kDocuments) {
      auto document = util::parse_json(text);
      ASSERT_TRUE(document.has_value()) << text;
      ASSERT_TRUE(db_->insert("docs", *document).has_value());
    }
  }

  // The SELECT steps over the whole parsed table.
  std::string whole(const SelectStatement& s) {
    // The reference path reads the whole table once and then applies the clauses in the order
    // below. WHERE comes first, and an aggregate returns before ORDER BY and LIMIT are reached, so
    // a LIMIT on an aggregate never cuts its one result row.
    auto read = db_->query(s.table);
    EXPECT_TRUE(read.has_value());
    std::vector<json> rows = std::move(*read);
    if (s.where_clause) rows = filter_rows(std::move(rows), *s.where_clause);
    if (query::has_aggregate_column(s.columns)) {
      const auto results = query::aggregate_rows(s.columns, rows);
      if (results.empty()) return "No aggregation results.";
      return render_table(TableView::from_records(results));
    }
    if (s.order_by) {
      sort_rows(rows, s.order_by->descending ? SortSpec::descending(s.order_by->field) : SortSpec::ascending(s.order_by->field));
    }
    // Cuts only when there are at least as many rows as the limit. LIMIT 0 therefore empties any
    // table and falls through to the "No data" text rather than an empty table.
    if (s.limit && rows.size() >= *s.limit) rows.resize(*s.limit);
    // The empty answer names the FROM table, so "SELECT * FROM nothing" is compared on this text
    // as well.
    if (rows.empty()) return "No data in table '" + s.table + "'.";
    return std::to_string(rows.size()) + " row(s) returned.\n" + render_table(TableView::from_records(rows));
  }

  // Total queries that the database's monitor reports in stats slot 0. The recording test reads it
  // before and after each statement to count reads.
  uint64_t queries() const { return db_->monitor().stats(0).total_queries; }

  // Declared before db_. Members are destroyed in reverse order, so the database is destroyed
  // before dir_.
  norvane::testing::TempDir dir_;
  std::unique_ptr<storage::Database> db_;
};

// For each statement, the scan over stored records and the reference steps must give byte-equal
// answers. The statements cover type mixes, case-insensitive text, NULL, 2^53 edges, ties, LIMIT
// 0, aggregates, a field absent from every row and a missing table.
TEST_F(RecordScanTest, SelectAnswersAsTheWholeTableDoes) {
  const char* const statements[] = {
      "SELECT * FROM docs",
      "SELECT * FROM docs WHERE n = 42",
      "SELECT * FROM docs WHERE n = '42'",
      "SELECT * FROM docs WHERE n = 7",
      "SELECT * FROM docs WHERE n > 1",
      "SELECT * FROM docs WHERE n >= 9007199254740992",
      "SELECT * FROM docs WHERE n = 9007199254740992",
      "SELECT * FROM docs WHERE n < 'b'",
      "SELECT * FROM docs WHERE n <= 5",
      "SELECT * FROM docs WHERE n >= 5",
      "SELECT * FROM docs WHERE n != 1",
      "SELECT * FROM docs WHERE n CONTAINS 'CODE'",
      "SELECT * FROM docs WHERE n CONTAINS ''",
      "SELECT * FROM docs WHERE name = 'ΩMEGA'",
      "SELECT * FROM docs WHERE n = NULL",
      "SELECT * FROM docs WHERE n != NULL",
      "SELECT * FROM docs WHERE n = TRUE",
      "SELECT * FROM docs WHERE n = 1 OR name = 'neg' AND n < 0",
      "SELECT * FROM docs WHERE missing != 1",
      "SELECT * FROM docs ORDER BY n",
      "SELECT * FROM docs ORDER BY n DESC",
      "SELECT * FROM docs ORDER BY name DESC LIMIT 3",
      "SELECT * FROM docs ORDER BY missing LIMIT 4",
      "SELECT * FROM docs WHERE n > 0 ORDER BY n LIMIT 2",
      "SELECT * FROM docs LIMIT 0",
      "SELECT * FROM docs ORDER BY n LIMIT 0",
      "SELECT * FROM docs LIMIT 3",
      "SELECT * FROM docs LIMIT 1000",
      "SELECT COUNT(*) FROM docs",
      "SELECT COUNT(*) FROM docs LIMIT 1",
      "SELECT COUNT(*) FROM docs ORDER BY n LIMIT 0",
      "SELECT COUNT(n), SUM(n), AVG(n), MIN(n), MAX(n) FROM docs",
      "SELECT SUM(price), AVG(price), MIN(price), MAX(price), COUNT(price) FROM docs",
      "SELECT MIN(name), MAX(name) FROM docs WHERE n != 1",
      "SELECT SUM(n) FROM docs WHERE n = 'nothing'",
      "SELECT summary FROM docs",
      "SELECT * FROM nothing",
  };
  // ASSERT stops at the first statement whose fast read fails, so later statements are not
  // compared against a missing answer.
  for (const char* text : statements) {
    const SelectStatement s = parse_select(text);
    auto fast = select_from_table(*db_, s);
    ASSERT_TRUE(fast.has_value()) << text;
    EXPECT_EQ(*fast, whole(s)) << text;
  }
}

// The answer's table is drawn from the stored texts: rows stored in forms the writer would
// not give (white space, keys out of order, other number forms, escapes, a key twice), with
// other key sets than the first row, or no objects at all, show as the parsed rows do.
TEST_F(RecordScanTest, RowsStoredInOtherFormsShowAsParsed) {
  // These texts are stored with put, under the keys given_0 to given_7, exactly as written. They
  // include a duplicate key, an escaped quote inside a key and an array row.
  const char* const rows[] = {
      R"({"a":1,"b":"x"})",          R"({ "b" : "y" , "a" : 2 })", R"({"a":1.50,"c":[1, 2.0]})",
      R"({"a":"\u0041","b":"\"q\""})", R"({"a":3,"a":4})",           R"({"b":"only b"})",
      R"([1,2])",                    R"({"a\"k":5,"b":"escaped key"})",
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    ASSERT_TRUE(db_->put("given", "given_" + std::to_string(i), rows[i]).has_value()) << rows[i];
  }
  // Here the key that sorts first holds no object. This exercises the case where column names
  // cannot come from the first stored row.
  ASSERT_TRUE(db_->put("first_no_object", "x_1", "[1]").has_value());
  ASSERT_TRUE(db_->put("first_no_object", "x_2", R"({"a":1})").has_value());
  for (const char* text : {"SELECT * FROM given", "SELECT * FROM given ORDER BY a DESC", "SELECT * FROM given LIMIT 3",
                           "SELECT * FROM given WHERE b != 'x'", "SELECT * FROM first_no_object"}) {
    const SelectStatement s = parse_select(text);
    auto fast = select_from_table(*db_, s);
    ASSERT_TRUE(fast.has_value()) << text;
    EXPECT_EQ(*fast, whole(s)) << text;
  }
}

// Twelve equal scores make every row a tie. The keys are users_1 to users_12, and in byte order
// users_1 < users_10 < users_11 < users_12 < users_2, so DESC LIMIT 3 must keep users_1, users_10
// and users_11 and drop users_2.
TEST_F(RecordScanTest, TiesKeepRecordKeyByteOrder) {
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(db_->insert("users", json{{"score", 7}}).has_value());
  auto answer = select_from_table(*db_, parse_select("SELECT * FROM users ORDER BY score DESC LIMIT 3"));
  ASSERT_TRUE(answer.has_value());
  // The trailing space in "users_1 " keeps the search from matching the start of users_10 or
  // users_11.
  const size_t first = answer->find("users_1 "), tenth = answer->find("users_10"), eleventh = answer->find("users_11");
  ASSERT_NE(first, std::string::npos);
  EXPECT_LT(first, tenth);
  EXPECT_LT(tenth, eleventh);
  EXPECT_EQ(answer->find("users_2"), std::string::npos);
}

// matching_rows is checked against collect_matching_ids over the parsed table. Each returned entry
// must carry the same id, in the same order, both as its id and in its row's "_id".
TEST_F(RecordScanTest, MatchingRowsAreThoseTheClauseSelects) {
  auto rows = db_->query("docs");
  ASSERT_TRUE(rows.has_value());
  for (const char* where : {"n > 1", "n = '42'", "name CONTAINS 'MEGA'", "missing = 1"}) {
    size_t pos = 0;
    auto tokens = Lexer(where).tokenize();
    auto clause = parse_where(tokens, pos);
    ASSERT_TRUE(clause.has_value()) << where;
    // The clauses include a text compared with numbers, a case-insensitive CONTAINS and a field no
    // row has. The last should give an empty list of equal size on both sides.
    auto matched = matching_rows(*db_, "docs", *clause, true);
    ASSERT_TRUE(matched.has_value());
    const auto expected = collect_matching_ids(*rows, *clause);
    ASSERT_EQ(matched->size(), expected.size()) << where;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ((*matched)[i].id, expected[i]);
      EXPECT_EQ((*matched)[i].row["_id"], expected[i]);
    }
  }
  auto every = matching_rows(*db_, "docs", std::nullopt, false);
  ASSERT_TRUE(every.has_value());
  EXPECT_EQ(every->size(), 16u);  // the two documents that are no objects have no id
}

// A Shell borrowing the fixture's database counts the monitor's queries for each statement. A join
// reads each of its two tables once, so it records 2, and every other read records 1.
TEST_F(RecordScanTest, EachKindOfReadIsRecordedOnce) {
  Shell shell(dir_.path().string());
  shell.lend_database(*db_, "scan");
  // This insert happens before any "before" count is taken, so its own recorded query never enters
  // a case's difference.
  ASSERT_TRUE(db_->insert("other", json{{"k", 1}}).has_value());
  const struct {
    const char* statement;
    uint64_t reads;
  } cases[] = {
      {"SELECT * FROM docs", 1},
      {"SELECT * FROM docs WHERE n > 1 ORDER BY n LIMIT 2", 1},
      {"SELECT * FROM docs LIMIT 0", 1},
      {"SELECT * FROM docs LIMIT 1", 1},
      {"SELECT COUNT(*) FROM docs", 1},
      {"SELECT * FROM docs JOIN other ON n = k", 2},
      {"SELECT * FROM _sys_metadata", 1},
  };
  for (const auto& c : cases) {
    const uint64_t before = queries();
    ASSERT_TRUE(run_statement(shell, c.statement).has_value()) << c.statement;
    EXPECT_EQ(queries(), before + c.reads) << c.statement;
  }
  // UPDATE and DELETE read once, then each write records its own query.
  uint64_t before = queries();
  // No document has n equal to the text 'nothing', so no write happens. The single recorded query
  // is the read alone, and the same holds for the DELETE below.
  ASSERT_TRUE(run_statement(shell, "UPDATE docs SET {flag: 1} WHERE n = 'nothing'").has_value());
  EXPECT_EQ(queries(), before + 1);
  before = queries();
  ASSERT_TRUE(run_statement(shell, "DELETE FROM docs WHERE n = 'nothing'").has_value());
  EXPECT_EQ(queries(), before + 1);
}

// Join keys that are equal only by the join's own rule: texts that differ in case (also
// beyond ASCII), numbers within 2^-52 of each other (on both sides of a bucket edge and
// of zero), integers beyond 2^53 that meet in one double, and the pairs the rule keeps
// apart (a number and a text that reads as it, 1 and 1.0 inside arrays, numbers of
// magnitude 2 or more one step apart).
const char* const kLeftRows[] = {
    R"({"k":"Alice","name":"l1","side":"L"})",
    R"({"k":"ΩMEGA","name":"l2"})",
    R"({"k":1,"name":"l3","score":5})",
    R"({"k":0.5,"name":"l4"})",
    R"({"k":1e-17,"name":"l5","score":1})",
    R"({"k":3,"name":"l6"})",
    R"({"k":9007199254740993,"name":"l7"})",
    R"({"k":"1","name":"l8"})",
    R"({"k":null,"name":"l9"})",
    R"({"k":true,"name":"l10"})",
    R"({"k":[1,2],"name":"l11"})",
    R"({"k":[1],"name":"l12"})",
    R"({"k":{"a":1},"name":"l13","score":2})",
    R"({"name":"no key"})",
    R"([1,2])",
    R"({"k":-2.220446049250313e-16,"name":"l14"})",
    R"({"k":1.9999999999999998,"name":"l15"})",
};
// Right rows join on k2. The last row is a bare text, so it has no k2 and its pointer in nested is
// null.
const char* const kRightRows[] = {
    R"({"k2":"alice","name":"r1","score":9})",
    R"({"k2":"ωmega","name":"r2"})",
    R"({"k2":1.0,"name":"r3","_name":"under"})",
    R"({"k2":0.5000000000000001,"name":"r4"})",
    R"({"k2":0,"name":"r5"})",
    R"({"k2":-1e-17,"name":"r6","score":3})",
    R"({"k2":3.0000000000000004,"name":"r7"})",
    R"({"k2":9007199254740992,"name":"r8"})",
    R"({"k2":1,"name":"r9"})",
    R"({"k2":null,"name":"r10"})",
    R"({"k2":true,"name":"r11"})",
    R"({"k2":[1,2],"name":"r12"})",
    R"({"k2":[1.0],"name":"r13"})",
    R"({"k2":{"a":1},"name":"r14"})",
    R"({"k2":"ALICE","name":"r15","side":"R"})",
    R"({"k2":2,"name":"r16"})",
    R"({"k2":1.9999999999999996,"name":"r17"})",
    R"("text")",
};

// Adds the tables "lefts" and "rights" on top of the "docs" table that RecordScanTest::SetUp
// fills.
class JoinScanTest : public RecordScanTest {
 protected:
  void SetUp() override {
    RecordScanTest::SetUp();
    // A span lets both arrays, whose lengths differ, be walked by one loop as (table, rows) pairs.
    for (const auto& [table, rows] : {std::pair<const char*, std::span<const char* const>>{"lefts", kLeftRows},
                                     std::pair<const char*, std::span<const char* const>>{"rights", kRightRows}}) {
      for (const char* text : rows) {
        auto document = util::parse_json(text);
        ASSERT_TRUE(document.has_value()) << text;
        ASSERT_TRUE(db_->insert(table, *document).has_value());
      }
    }
  }

  // The SELECT steps over both whole tables, pairing every FROM row with every JOIN row.
  std::string nested(const SelectStatement& s) {
    // The reference join pairs every left row with every right row and keeps the pairs that
    // query::join_values_equal accepts. It then applies WHERE, aggregates, ORDER BY, OFFSET and
    // LIMIT in that order, the same order whole uses plus OFFSET.
    auto from = db_->query(s.table);
    auto other = db_->query(s.join->table);
    EXPECT_TRUE(from.has_value() && other.has_value());
    std::vector<json> rows;
    for (const json& l : *from) {
      for (const json& r : *other) {
        // A row that is not an object, or that lacks the ON field, passes a null pointer.
        // join_values_equal decides what such a side matches.
        const json* a = l.is_object() && l.contains(s.join->left_field) ? &l[s.join->left_field] : nullptr;
        const json* b = r.is_object() && r.contains(s.join->right_field) ? &r[s.join->right_field] : nullptr;
        if (query::join_values_equal(a, b)) rows.push_back(query::merge_rows(l, r));
      }
    }
    if (s.where_clause) rows = filter_rows(std::move(rows), *s.where_clause);
    if (query::has_aggregate_column(s.columns)) {
      const auto results = query::aggregate_rows(s.columns, rows);
      if (results.empty()) return "No aggregation results.";
      return render_table(TableView::from_records(results));
    }
    if (s.order_by) {
      sort_rows(rows, s.order_by->descending ? SortSpec::descending(s.order_by->field) : SortSpec::ascending(s.order_by->field));
    }
    // OFFSET is clamped to the row count so erase never passes the end. For example, OFFSET 100
    // over 14 pairs removes all 14 and yields the "No data" text.
    const size_t offset = std::min<size_t>(s.offset.value_or(0), rows.size());
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(offset));
    // LIMIT counts after the offset. With LIMIT 3 OFFSET 2, the third to fifth pairs are kept.
    if (s.limit && rows.size() >= *s.limit) rows.resize(*s.limit);
    if (rows.empty()) return "No data in table '" + s.table + "'.";
    return std::to_string(rows.size()) + " row(s) returned.\n" + render_table(TableView::from_records(rows));
  }

  ReadScratch scratch_;  // one for every statement of a test, as a handle keeps it
};

// Each join statement must give the same text through select_joined, which shares scratch_ across
// all of them, as through the nested reference. The statements include swapped ON sides, a missing
// field, a missing table, underscore-prefixed fields, OFFSET past the end and aggregates.
TEST_F(JoinScanTest, AnswersAsTheNestedComparisonDoes) {
  const char* const statements[] = {
      "SELECT * FROM lefts JOIN rights ON k = k2",
      "SELECT * FROM lefts JOIN rights ON k2 = k",
      "SELECT * FROM rights JOIN lefts ON k2 = k",
      "SELECT * FROM lefts JOIN rights ON k = missing",
      "SELECT * FROM lefts JOIN nothing ON k = k2",
      "SELECT * FROM lefts JOIN rights ON k = k2 WHERE score > 2",
      "SELECT * FROM lefts JOIN rights ON k = k2 WHERE side = 'r'",
      "SELECT * FROM lefts JOIN rights ON k = k2 WHERE _name = 'r1' OR _name = 'under'",
      "SELECT * FROM lefts JOIN rights ON k = k2 WHERE _score >= 3",
      "SELECT * FROM lefts JOIN rights ON k = k2 ORDER BY score DESC",
      "SELECT * FROM lefts JOIN rights ON k = k2 ORDER BY _name",
      "SELECT * FROM lefts JOIN rights ON k = k2 ORDER BY score LIMIT 3",
      "SELECT * FROM lefts JOIN rights ON k = k2 LIMIT 2",
      "SELECT * FROM lefts JOIN rights ON k = k2 LIMIT 0",
      "SELECT * FROM lefts JOIN rights ON k = k2 LIMIT 3 OFFSET 2",
      "SELECT * FROM lefts JOIN rights ON k = k2 ORDER BY name DESC LIMIT 2 OFFSET 1",
      "SELECT * FROM lefts JOIN rights ON k = k2 LIMIT 5 OFFSET 100",
      "SELECT COUNT(*) FROM lefts JOIN rights ON k = k2",
      "SELECT COUNT(*), SUM(score), MAX(NAME) FROM lefts JOIN rights ON k = k2 WHERE score > 0",
      "SELECT AVG(_score) FROM lefts JOIN rights ON k = k2 LIMIT 1",
  };
  for (const char* text : statements) {
    const SelectStatement s = parse_select(text);
    ASSERT_TRUE(s.join.has_value()) << text;
    auto fast = select_joined(*db_, s, scratch_);
    ASSERT_TRUE(fast.has_value()) << text;
    EXPECT_EQ(*fast, nested(s)) << text;
  }
}

// The rule's pairs spelled out, so that a fault shared by both paths still shows.
TEST_F(JoinScanTest, PairsOnlyWhatTheRuleCallsEqual) {
  // Counts pairs alone, so a wrong pairing rule that select_joined and nested share cannot hide.
  // The listed pairs add up to 2+1+2+1+2+1+1+1+1+1+1 = 14.
  auto answer = select_joined(*db_, parse_select("SELECT COUNT(*) FROM lefts JOIN rights ON k = k2"), scratch_);
  ASSERT_TRUE(answer.has_value());
  // Alice: alice, ALICE; ΩMEGA: ωmega; 1: 1.0, 1; 0.5: 0.5000000000000001; 1e-17: 0, -1e-17;
  // 9007199254740993: 9007199254740992; null: null; true: true; [1,2]: [1,2]; {"a":1}: {"a":1};
  // -2^-52: -1e-17. Not 3 with 3.0000000000000004, "1" with 1, [1] with [1.0], -2^-52 with 0,
  // nor 1.9999999999999998 with 1.9999999999999996 or 2 (exactly 2^-52 apart).
  EXPECT_NE(answer->find(" 14 "), std::string::npos) << *answer;
}

// The answer's table is drawn from the stored texts of the returned pairs; each case is
// checked against the table of the merged, parsed records. Rows are stored as given, so a
// case can hold texts in forms the writer would not give.
struct DrawCase {
  // The name labels failure messages. left and right are raw texts stored in order under keys _1,
  // _2 and so on.
  const char* name;
  std::vector<const char*> left, right;
};

// Each case gets its own pair of tables, dl<n> and dr<n>. Its texts test cutting, Unicode widths,
// nested values, differing member sets, renamed colliding members, escapes and non-canonical
// forms.
const DrawCase kDrawCases[] = {
    {"widths and cuts",
     {R"({"k":1,"name":"short","note":"a text of forty-five characters, cut at 27 ."})"},
     {R"({"a_key_of_forty_characters_xxxxxxxxxxxxx":"a text of forty-five characters, cut at 37 .","k":1,"name":"R"})"}},
    {"unicode widths",
     {R"({"k":1,"t":"éééééééééé"})", R"({"k":2,"t":"éééééééééééééééééééééééééééééééééééééééé"})",
      R"({"k":3,"t":"日本語のテキストは三バイトの文字で書かれている"})"},
     {R"({"k":1,"u":"Ωmega"})", R"({"k":2,"u":"x"})", R"({"k":3,"u":"ΩΩΩΩΩΩΩΩΩΩΩΩΩΩΩΩΩΩΩΩ"})"}},
    {"nested values and numbers",
     {R"({"arr":[1,"x",null,[true],{"a":1}],"big":18446744073709551615,"e":1e20,"ea":[],"empty":"","f":3.0,"k":1,"n":null,"neg":-0.0,"obj":{"a":[1]},"small":-9223372036854775808,"t":true,"tiny":1.5e-7})"},
     {R"({"k":1.0,"v":0.30000000000000004})", R"({"k":1,"v":false})"}},
    {"rows with other members",
     {R"({"a":1,"b":2,"k":1})", R"({"b":5,"k":2})", R"({"a":1,"c":9,"k":3})"},
     {R"({"k":1,"x":1})", R"({"k":2})", R"({"k":3,"x":3,"y":4})"}},
    {"renamed members",
     {R"({"A":"la","_id":"l_1","_name":"l-under","k":1,"name":"L"})"},
     {R"({"A":"ra","_A":"r_A","__id":"r-double","_id":"r_1","_name":"r-under","k":1,"name":"R"})"}},
    {"escapes",
     {R"({"esc":"\u001b[31mred, and longer than thirty bytes\u001b[0m","k":1,"nl":"a\nb","q":"say \"hi\"","sl":"back\\slash"})"},
     {R"({"k":1,"key\"quoted":"v","plain":"p"})", R"({"k":1,"plain":"q"})"}},
    {"texts in other forms",
     {R"({ "k" : 1 , "b" : 2 })", R"({"b":1,"k":2,"v":1.50})", R"({"k":3,"v":1E2})", R"({"k":4,"v":"x"})"},
     {R"({"k":1, "c":[1, 2.0]})", R"({"k":2})", R"({"k":3,"c":"\u0041"})", R"({"k":4})"}},
};

// For each draw case, every statement is run through select_joined and through nested on the
// case's own two tables. The answers must match byte for byte.
TEST_F(JoinScanTest, DrawsTheTableOfTheMergedRecords) {
  // {0} becomes the case's left table and {1} its right. The patterns join each table with itself
  // in both orders.
  const char* const statements[] = {
      "SELECT * FROM {0} JOIN {1} ON k = k",
      "SELECT * FROM {1} JOIN {0} ON k = k",
      "SELECT * FROM {0} JOIN {1} ON k = k ORDER BY k DESC",
      "SELECT * FROM {0} JOIN {1} ON k = k ORDER BY _k LIMIT 2 OFFSET 1",
      "SELECT * FROM {0} JOIN {1} ON k = k LIMIT 1",
      "SELECT * FROM {0} JOIN {1} ON k = k WHERE k = 999",
  };
  for (size_t n = 0; n < std::size(kDrawCases); ++n) {
    const DrawCase& c = kDrawCases[n];
    const std::string left = fmt::format("dl{}", n), right = fmt::format("dr{}", n);
    for (const auto& [table, rows] : {std::pair{&left, &c.left}, std::pair{&right, &c.right}}) {
      for (size_t i = 0; i < rows->size(); ++i) {
        // The keys are "<table>_<i+1>", such as dl0_1, so stored order follows the given order for
        // up to nine rows per table.
        ASSERT_TRUE(db_->put(*table, fmt::format("{}_{}", *table, i + 1), (*rows)[i]).has_value()) << c.name;
      }
    }
    for (const char* pattern : statements) {
      // fmt::runtime is needed because the pattern is a runtime string, which fmt's compile-time
      // format check would reject.
      const std::string text = fmt::format(fmt::runtime(pattern), left, right);
      const SelectStatement s = parse_select(text);
      auto fast = select_joined(*db_, s, scratch_);
      ASSERT_TRUE(fast.has_value()) << c.name << ": " << text;
      EXPECT_EQ(*fast, nested(s)) << c.name << ": " << text;
    }
  }
}

}  // namespace
}  // namespace norvane::cli
