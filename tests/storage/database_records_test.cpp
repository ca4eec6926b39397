/*
 * Every test here runs against one Database file in a temporary directory, which the Records
 * fixture opens, or creates when it is missing, before each test. reopen() closes and reopens the
 * same file mid-test, so a test can check what survives a close. The insert, get and search
 * helpers turn the DbResult answers into plain values and record a failure when a call errs. Each
 * test checks the rules of one record operation against the ids, documents, counts, catalogue
 * entries, constraint checks or search keys it reads back.
 */
#include <gtest/gtest.h>

#include <functional>

#include "database_test_support.h"
#include "storage/database/database.h"
#include "util/events.h"
#include "util/json_reader.h"

namespace norvane::storage {
namespace {

using testing::TempDir;
using nlohmann::json;

class Records : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  // The old Database is destroyed before the file is opened again, so two instances never hold it
  // at once; a failed open is a fatal failure that returns only from this helper and leaves db_
  // empty.
  void reopen() {
    db_.reset();
    auto opened = std::filesystem::exists(dir_.file("db.nvx")) ? Database::open(dir_.file("db.nvx"))
                                                                 : Database::create(dir_.file("db.nvx"));
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    db_ = std::move(*opened);
  }
  // The text must be valid JSON, since the parse result is dereferenced unchecked; a refused
  // insert records a non-fatal failure and returns "", so the test goes on and compares against an
  // empty id.
  std::string insert(const std::string& table, const char* doc) {
    auto id = db_->insert(table, *util::parse_json(doc));
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().to_string());
    return id.value_or("");
  }
  // An error from the database throws through value() and fails the test, while nullopt means no
  // record under that id.
  std::optional<json> get(const std::string& table, const std::string& id) { return db_->get(table, id).value(); }
  // The keys are read in the order the search ranks its hits, each as "table:id".
  std::vector<std::string> search(const char* words) {
    std::vector<std::string> keys;
    for (const auto& hit : db_->search(words)) keys.push_back(hit.key);
    return keys;
  }
  TempDir dir_;
  std::unique_ptr<Database> db_;
};

// The caller's "_id" is overwritten by the generated one, and a document that is not an object,
// such as an array, is stored unchanged yet still takes the next number.
TEST_F(Records, InsertGeneratesIdsAndReplacesCallerIds) {
  EXPECT_EQ(insert("users", R"({"name":"ann","_id":"mine"})"), "users_1");
  EXPECT_EQ(get("users", "users_1"), json::parse(R"({"_id":"users_1","name":"ann"})"));
  EXPECT_EQ(insert("users", "[1,2]"), "users_2");
  EXPECT_EQ(get("users", "users_2"), json::parse("[1,2]"));
  EXPECT_EQ(db_->count("users").value(), 2u);
}

// Turning auto-create off does not refuse the insert: the table is still registered and counted.
TEST_F(Records, AutoCreateOffStillRegistersTheTable) {
  db_->set_auto_create_tables(false);
  EXPECT_EQ(insert("orders", R"({"n":1})"), "orders_1");
  EXPECT_TRUE(db_->catalogue().tables.contains("orders"));
  EXPECT_EQ(db_->count("orders").value(), 1u);
}

// Fields are replaced whole, not merged deeply, so "n" loses "y"; an unknown id answers false
// rather than an error, and a patch that is not an object answers true and leaves "b" as it was.
TEST_F(Records, UpdateMergesTopLevelFields) {
  insert("t", R"({"a":1,"b":1,"n":{"x":1,"y":2}})");
  EXPECT_TRUE(db_->update("t", "t_1", json::parse(R"({"b":2,"n":{"x":9}})")).value());
  EXPECT_EQ(get("t", "t_1"), json::parse(R"({"_id":"t_1","a":1,"b":2,"n":{"x":9}})"));
  EXPECT_FALSE(db_->update("t", "t_9", json::parse(R"({"b":2})")).value());
  EXPECT_TRUE(db_->update("t", "t_1", json::parse("[1]")).value());
  EXPECT_EQ(get("t", "t_1")->at("b"), 2);
}

// A second delete of the same id answers false and leaves the count at 1.
TEST_F(Records, DeleteCountsAndSecondDelete) {
  insert("t", R"({"a":1})");
  insert("t", R"({"a":2})");
  EXPECT_TRUE(db_->remove("t", "t_1").value());
  EXPECT_FALSE(get("t", "t_1").has_value());
  EXPECT_EQ(db_->count("t").value(), 1u);
  EXPECT_FALSE(db_->remove("t", "t_1").value());
  EXPECT_EQ(db_->count("t").value(), 1u);
}

// Creating an existing table keeps its records and its counter (the next id is t_3); a drop clears
// both, so the next insert starts again at t_1, and dropping a table that never existed still
// succeeds.
TEST_F(Records, CreateTwiceKeepsRecordsAndCounterDropStartsOver) {
  insert("t", R"({"a":1})");
  insert("t", R"({"a":2})");
  ASSERT_TRUE(db_->create_table("t").has_value());
  EXPECT_EQ(insert("t", R"({"a":3})"), "t_3");
  EXPECT_TRUE(get("t", "t_1").has_value());
  ASSERT_TRUE(db_->drop_table("t").has_value());
  EXPECT_FALSE(get("t", "t_2").has_value());
  EXPECT_FALSE(db_->catalogue().tables.contains("t"));
  EXPECT_EQ(insert("t", R"({"a":4})"), "t_1");
  EXPECT_TRUE(db_->drop_table("never").has_value());
}

// A name no record can be stored under makes no table, takes no id number and leaves the
// catalogue as it was, whether the insert would have made the table or only named it.
TEST_F(Records, ColonInTableNameMakesNoTable) {
  // Both settings must refuse the name before the table is made or given an id counter.
  for (const bool auto_create : {true, false}) {
    db_->set_auto_create_tables(auto_create);
    auto refused = db_->insert("a:b", json::parse(R"({"x":1})"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "Validation error: Table name 'a:b' must not contain ':'");
    EXPECT_FALSE(db_->catalogue().tables.contains("a:b"));
    EXPECT_FALSE(db_->catalogue().auto_ids.contains("a:b"));
  }
}

// The engine's own tables ("_sys_") take no record writes, table creation or dropping
// from callers: each is refused before anything changes, and the catalogue the engine
// keeps there still loads after a reopen.
template <class T>
DbResult<void> without_value(DbResult<T> result) {
  // Keeps only the error, so calls with different result types fit one
  // std::function<DbResult<void>()> in the case table.
  if (!result) return std::unexpected(result.error());
  return {};
}

TEST_F(Records, EngineTablesRefuseCallerWrites) {
  const std::string id = insert("t", R"({"a":1})");
  ASSERT_TRUE(db_->sync().has_value());  // the catalogue rows are now in "_sys_metadata"
  const auto rows_before = db_->scan_table("_sys_metadata").value();
  const json document = json::parse(R"({"x":1})");
  // Each case pairs a label with the refused call and the verb expected at the end of its error
  // message.
  const struct {
    std::string call;
    std::function<DbResult<void>()> run;
    std::string error;
  } cases[] = {
      {"insert", [&] { return without_value(db_->insert("_sys_metadata", document)); }, "written to"},
      {"insert unknown", [&] { return without_value(db_->insert("_sys_x", document)); }, "written to"},
      {"update", [&] { return without_value(db_->update("_sys_metadata", "tables", document)); }, "written to"},
      {"remove", [&] { return without_value(db_->remove("_sys_metadata", "tables")); }, "written to"},
      {"create", [&] { return db_->create_table("_sys_metadata"); }, "created"},
      {"create with constraints",
       [&] { return db_->create_table_with_constraints("_sys_x", {{"email", ConstraintKind::unique()}}); }, "created"},
      {"drop", [&] { return db_->drop_table("_sys_metadata"); }, "dropped"},
  };
  for (const auto& c : cases) {
    auto refused = c.run();
    ASSERT_FALSE(refused.has_value()) << c.call;
    EXPECT_EQ(refused.error().kind(), DbErrorKind::Validation) << c.call;
    // The two cases that name "_sys_x" expect that name in the message; every other case expects
    // "_sys_metadata".
    const std::string table = c.call.ends_with("unknown") || c.call.ends_with("constraints") ? "_sys_x" : "_sys_metadata";
    EXPECT_EQ(refused.error().message(), "Table '" + table + "' belongs to the engine and cannot be " + c.error + ".")
        << c.call;
  }
  // Nothing refused may have changed the engine rows, made "_sys_x" or added a constraint, which
  // the comparison with an empty manager's encoding checks.
  EXPECT_EQ(db_->scan_table("_sys_metadata").value(), rows_before);
  EXPECT_FALSE(db_->has_table("_sys_x"));
  EXPECT_TRUE(db_->constraints().encode() == ConstraintManager().encode());
  // The catalogue must still load after the refusals: t_1 reads back and the counter goes on to
  // t_2.
  reopen();
  EXPECT_EQ(get("t", id), json::parse(R"({"_id":"t_1","a":1})"));
  EXPECT_EQ(db_->count("t").value(), 1u);
  EXPECT_EQ(insert("t", R"({"a":2})"), "t_2");
}

TEST_F(Records, UniqueConstraintsHold) {
  ASSERT_TRUE(db_->create_table_with_constraints("u", {{"email", ConstraintKind::unique()}}).has_value());
  insert("u", R"({"email":"a@x"})");
  insert("u", R"({"name":"no email yet"})");
  // A record that had no value gains one: it must be registered.
  ASSERT_TRUE(db_->update("u", "u_2", json::parse(R"({"email":"b@x"})")).value());
  auto clash = db_->insert("u", json::parse(R"({"email":"b@x"})"));
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().kind(), DbErrorKind::Validation);
  // Keeping one's own value passes; taking another's fails and writes nothing.
  EXPECT_TRUE(db_->update("u", "u_1", json::parse(R"({"email":"a@x","n":1})")).value());
  EXPECT_FALSE(db_->update("u", "u_1", json::parse(R"({"email":"b@x"})")).has_value());
  EXPECT_EQ(get("u", "u_1")->at("email"), "a@x");
  // A deleted record's value is free again, and stays registered across a reopen.
  ASSERT_TRUE(db_->remove("u", "u_1").value());
  EXPECT_EQ(insert("u", R"({"email":"a@x"})"), "u_3");  // the refused insert took no number
  reopen();
  // The value re-registered by the insert of u_3 still blocks a duplicate after the reopen.
  EXPECT_FALSE(db_->insert("u", json::parse(R"({"email":"a@x"})")).has_value());
}

TEST_F(Records, UniqueConstraintOnExistingRecords) {
  insert("v", R"({"k":1})");
  insert("v", R"({"k":1})");
  // Two existing records already share k=1, so adding the unique rule is refused; on "w", with one
  // record, it succeeds and registers that value.
  EXPECT_FALSE(db_->create_table_with_constraints("v", {{"k", ConstraintKind::unique()}}).has_value());
  insert("w", R"({"k":1})");
  ASSERT_TRUE(db_->create_table_with_constraints("w", {{"k", ConstraintKind::unique()}}).has_value());
  EXPECT_FALSE(db_->insert("w", json::parse(R"({"k":1})")).has_value());
}

TEST_F(Records, ForeignKeysUseTheirOwnReferencedTable) {
  insert("a", R"({"id":1})");
  insert("b", R"({"id":2})");
  ASSERT_TRUE(db_->create_table_with_constraints(
                     "c", {{"ref", ConstraintKind::foreign_key("a", "id")}, {"ref", ConstraintKind::foreign_key("b", "id")}})
                  .has_value());
  // Value 1 exists only in "a" and value 2 only in "b", so each insert fails the key whose table
  // lacks it.
  EXPECT_FALSE(db_->insert("c", json::parse(R"({"ref":1})")).has_value());  // not in b
  EXPECT_FALSE(db_->insert("c", json::parse(R"({"ref":2})")).has_value());  // not in a
}

TEST_F(Records, SearchFindsInsertedUpdatedAndOnlyLiveRecords) {
  insert("notes", R"({"text":"The Running dogs"})");
  insert("notes", R"({"text":"a dog"})");
  // Words are stemmed on both sides: "Running" is found by "run", and "dogs" finds both "dogs" and
  // "dog".
  EXPECT_EQ(search("run"), (std::vector<std::string>{"notes:notes_1"}));
  EXPECT_EQ(search("dogs"), (std::vector<std::string>{"notes:notes_1", "notes:notes_2"}));
  EXPECT_EQ(search("running dogs").front(), "notes:notes_1");
  EXPECT_EQ(db_->search("dog dog").front().score, 2.0f);
  // An update takes the old words out of the index and puts the new ones in, so "dog" no longer
  // finds notes_2.
  ASSERT_TRUE(db_->update("notes", "notes_2", json::parse(R"({"text":"cherry"})")).value());
  EXPECT_EQ(search("dog"), (std::vector<std::string>{"notes:notes_1"}));
  EXPECT_EQ(search("cherries"), (std::vector<std::string>{"notes:notes_2"}));
  // This patch adds only a field named colour with a number, and a search for that word still
  // finds the record.
  ASSERT_TRUE(db_->update("notes", "notes_2", json::parse(R"({"colour":3})")).value());
  EXPECT_EQ(search("colour"), (std::vector<std::string>{"notes:notes_2"}));
  ASSERT_TRUE(db_->remove("notes", "notes_1").value());
  EXPECT_TRUE(search("running").empty());
  // A drop takes the table's words out of the index, and a query of separators alone finds
  // nothing.
  ASSERT_TRUE(db_->drop_table("notes").has_value());
  EXPECT_TRUE(search("cherry").empty());
  EXPECT_TRUE(search(" ,.; ").empty());
}

TEST_F(Records, WordsTooLongForAKeyAreNotIndexed) {
  const std::string huge(2000, 'q');
  // The 2000-letter word is skipped instead of refusing the insert, and the short word beside it
  // is still indexed.
  EXPECT_EQ(insert("t", (R"({"text":"fine )" + huge + R"("})").c_str()), "t_1");
  EXPECT_EQ(search("fine"), (std::vector<std::string>{"t:t_1"}));
  EXPECT_TRUE(db_->remove("t", "t_1").value());
}

TEST_F(Records, TokenizerRules) {
  EXPECT_EQ(db_->tokenize("The Running dogs, a I x 42 e-mail é"),
            (std::vector<std::string>{"the", "run", "dog", "42", "email", "é"}));
  EXPECT_TRUE(db_->tokenize(" \t\n").empty());
  EXPECT_EQ(db_->tokenize("ÉCOLE"), (std::vector<std::string>{"école"}));
  // Where words end: White_Space only, ASCII or not; every other character is dropped
  // and the pieces around it close up.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"alpha\vbeta\fgamma\rdelta", {"alpha", "beta", "gamma", "delta"}},
      {"alpha\x1f" "beta", {"alphabeta"}},
      {"alpha\u00a0beta\u3000gamma\u2028delta", {"alpha", "beta", "gamma", "delta"}},
      {"naïve café\u0301s", {"naïv", "café"}},
      {"ab\u200dcd x\u00b2", {"abcd", "x²"}},
      {"Ⅻ ΣΊΣΥΦΟΣ", {"ⅻ", "σίσυφος"}},
  };
  // Among the cases: a zero-width joiner vanishes and joins "abcd", the superscript two and the
  // Roman numeral twelve are kept as word characters, and Greek capitals lowercase with a final
  // sigma at the word's end.
  for (const auto& [text, tokens] : cases) EXPECT_EQ(db_->tokenize(text), tokens) << text;
}

}  // namespace
}  // namespace norvane::storage
