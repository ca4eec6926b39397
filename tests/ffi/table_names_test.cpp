// A table is made only under a name a record can be stored under, by the rule the insert
// applies: not empty, no ':', and room for the key of its first id within the key limit.
// Every way of making a table refuses such a name with the insert's error and makes nothing,
// in memory or in the file.
#include <functional>
#include <string>

#include "ffi_fixture.h"
#include "util/json_reader.h"

namespace {

using TableNames = OpenHandleTest;

// The longest name that leaves room for "<name>:<name>_1" within the 1,024-byte limit.
const std::string kLongest(510, 'n');
const std::string kTooLong(511, 'n');

TEST_F(TableNames, EveryWayOfMakingATableRefusesANameNoRecordCouldBeStoredUnder) {
  struct Way {
    const char* name;
    std::function<bool(NorvaneHandle*, const std::string&)> make;  // true when it answered success
  };
  const Way ways[] = {
      {"norvane_create_table", [](NorvaneHandle* h, const std::string& t) { return norvane_create_table(h, t.c_str()) == 0; }},
      {"norvane_create_table_with_engine",
       [](NorvaneHandle* h, const std::string& t) { return norvane_create_table_with_engine(h, t.c_str(), "Disk") == 0; }},
      {"an insert that makes its table",
       [](NorvaneHandle* h, const std::string& t) {
         norvane_set_auto_create_tables(h, 1);
         return take(norvane_insert(h, t.c_str(), "{}")) != "<null>";
       }},
      {"an insert without automatic creation",
       [](NorvaneHandle* h, const std::string& t) {
         norvane_set_auto_create_tables(h, 0);
         const bool made = take(norvane_insert(h, t.c_str(), "{}")) != "<null>";
         norvane_set_auto_create_tables(h, 1);
         return made;
       }},
  };
  const struct {
    std::string table;
    std::string error;
  } names[] = {
      {"", "NVX-QUERY-004: Table name must not be empty"},
      {":", "NVX-QUERY-004: Table name ':' must not contain ':'"},
      {"a:b", "NVX-QUERY-004: Table name 'a:b' must not contain ':'"},
      {kTooLong, "NVX-QUERY-004: Key of 1025 bytes exceeds the 1024-byte limit"},
  };
  for (const Way& way : ways) {
    for (const auto& n : names) {
      SCOPED_TRACE(std::string(way.name) + " of '" + n.table.substr(0, 8) + "'");
      EXPECT_FALSE(way.make(h_, n.table));
      EXPECT_NE(last_error().find(n.error), std::string::npos) << last_error();
      EXPECT_EQ(take(norvane_list_tables(h_)), "[]");
    }
  }
  ASSERT_TRUE(ways[0].make(h_, kLongest));
  EXPECT_EQ(take(norvane_insert(h_, kLongest.c_str(), "{}")), kLongest + "_1");
  norvane_close(h_);
  h_ = norvane_open(path("m.nvx").c_str());
  ASSERT_NE(h_, nullptr);
  EXPECT_EQ(take(norvane_list_tables(h_)), "[\"_sys_metadata\",\"" + kLongest + "\"]");
}

// CREATE TABLE takes a word for its name, so only a name too long can reach it; with or
// without a unique column it is refused, and nothing is made.
TEST_F(TableNames, CreateTableRefusesANameTooLong) {
  for (const std::string schema : {"", " {email: 'VARCHAR(120) UNIQUE'}"}) {
    SCOPED_TRACE(schema);
    const auto answer = *norvane::util::parse_json(take(norvane_query(h_, ("CREATE TABLE " + kTooLong + schema).c_str())));
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_NE(answer.value("result", "").find("Key of 1025 bytes exceeds the 1024-byte limit"), std::string::npos) << answer;
    EXPECT_EQ(take(norvane_list_tables(h_)), "[]");
  }
  const auto made = *norvane::util::parse_json(take(norvane_query(h_, ("CREATE TABLE " + kLongest).c_str())));
  EXPECT_EQ(made["ok"], true) << made;
}

}  // namespace
