// The record store contract, run through the interface on both engines: one table of
// cases, one expected answer per engine (they differ where each engine's rules differ:
// creating an existing table, the limits a record meets, the errors reported).
#include "storage/record_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/database/database.h"
#include "storage/ram/ram_store.h"
#include "support/temp_dir.h"

namespace norvane::storage {
namespace {

using nlohmann::json;

// The RAM store's capacity is 1,048,576 bytes. The RAM engine's largest record is this minus the
// estimate of a store holding one table.
constexpr uint64_t kRamLimit = 1 << 20;
// A fresh store's estimate with one table: the RAM limit test adds the stored text to it.
constexpr uint64_t kRamEstimateWithTable = RamStore::kStoreOverhead + RamTable::kTableOverhead;

// What each engine lets one record be, as the length of its stored text.
struct Limits {
  uint64_t largest_record;
};

// "ok", the value, or the error's display text.
std::string show(const DbResult<void>& r) { return r ? "ok" : r.error().to_string(); }
std::string show(const DbResult<std::string>& r) { return r ? *r : r.error().to_string(); }
std::string show(const DbResult<bool>& r) { return r ? (*r ? "true" : "false") : r.error().to_string(); }
std::string show(const DbResult<uint64_t>& r) { return r ? std::to_string(*r) : r.error().to_string(); }
// An absent optional shows as "absent", so a missing record and a missing table look the same in
// the expected text.
std::string show(const DbResult<std::optional<std::string>>& r) {
  return r ? r->value_or("absent") : r.error().to_string();
}

// A record of table "t" whose stored text (with its "_id" of `id_digits` digits) is `length` bytes.
json record_of_length(uint64_t length, size_t id_digits = 1) {
  // The frame `{"_id":"t_","v":""}` is 19 bytes, plus the id's digits. With one digit,
  // record_of_length(100) gives "v" 80 x's. `length` must be at least the frame.
  const size_t frame = std::string(R"({"_id":"t_","v":""})").size() + id_digits;
  return json{{"v", std::string(length - frame, 'x')}};
}

// Each case has one run, performed once per engine on a fresh store, and an expected answer for
// each engine.
struct Case {
  const char* name;
  std::function<std::string(RecordStore&, const Limits&)> run;
  std::string disk;
  std::string ram;
};

// The table is built once and reused, but it holds no store: every run gets a new one.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"create twice",
       [](RecordStore& s, const Limits&) {
         // The disk engine accepts a second create of an existing table, and the RAM engine
         // refuses it. A count of 1 on both shows the table kept its record either way.
         const std::string first = show(s.create_table("t"));
         const std::string id = show(s.insert("t", json{{"a", 1}}));
         const std::string second = show(s.create_table("t"));
         return fmt::format("{} {} {} {}", first, id, second, show(s.count("t")));
       },
       "ok t_1 ok 1", "ok t_1 Validation error: Table 't' already exists 1"},
      {"insert numbers ids per table and makes the table",
       [](RecordStore& s, const Limits&) {
         // Ids are the table name, an underscore and a counter that starts at 1 for each table.
         // Inserting into "u" creates that table.
         const std::string a = show(s.insert("t", json{{"a", 1}}));
         const std::string b = show(s.insert("t", json{{"a", 2}}));
         return fmt::format("{} {} {}", a, b, show(s.insert("u", json{{"a", 3}})));
       },
       "t_1 t_2 u_1", "t_1 t_2 u_1"},
      {"get is the compact record with its id, keys sorted",
       [](RecordStore& s, const Limits&) {
         (void)s.insert("t", json{{"b", 2}, {"a", "x"}});
         // Neither a missing id nor a missing table is an error: both answer with no value.
         return fmt::format("{} {} {}", show(s.get_text("t", "t_1")), show(s.get_text("t", "t_9")),
                            show(s.get_text("none", "t_1")));
       },
       R"({"_id":"t_1","a":"x","b":2} absent absent)", R"({"_id":"t_1","a":"x","b":2} absent absent)"},
      {"update merges top-level fields",
       [](RecordStore& s, const Limits&) {
         (void)s.insert("t", json{{"a", 1}, {"b", 2}});
         // Update returns true for an existing id and false for a missing one. Fields not in the
         // patch stay, given fields overwrite, and new fields are added.
         const std::string updated = show(s.update("t", "t_1", json{{"b", 3}, {"c", 4}}));
         const std::string text = show(s.get_text("t", "t_1"));
         return fmt::format("{} {} {}", updated, text, show(s.update("t", "t_9", json{{"b", 3}})));
       },
       R"(true {"_id":"t_1","a":1,"b":3,"c":4} false)", R"(true {"_id":"t_1","a":1,"b":3,"c":4} false)"},
      {"delete removes once",
       [](RecordStore& s, const Limits&) {
         (void)s.insert("t", json{{"a", 1}});
         // A second remove of the same id returns false rather than an error.
         const std::string first = show(s.remove("t", "t_1"));
         const std::string second = show(s.remove("t", "t_1"));
         return fmt::format("{} {} {} {}", first, second, show(s.get_text("t", "t_1")), show(s.count("t")));
       },
       "true false absent 0", "true false absent 0"},
      {"count, and count of a missing table",
       [](RecordStore& s, const Limits&) {
         (void)s.insert("t", json{{"a", 1}});
         (void)s.insert("t", json{{"a", 2}});
         // A missing table counts 0 rather than failing.
         return fmt::format("{} {}", show(s.count("t")), show(s.count("missing")));
       },
       "2 0", "2 0"},
      {"a record at the engine's limit is stored, one byte more is refused",
       [](RecordStore& s, const Limits& l) {
         // Disk refuses one byte over its limit with a validation error, and RAM refuses because
         // the store is full. Each answer shows the engine's own rule.
         const std::string at_limit = show(s.insert("t", record_of_length(l.largest_record)));
         return fmt::format("{} {}", at_limit, show(s.insert("t", record_of_length(l.largest_record + 1))));
       },
       "t_1 Validation error: Value size 16777217 bytes exceeds 16 MB limit", "t_1 Database is full (max pages reached)"},
      {"a table name past the disk key limit",
       [](RecordStore& s, const Limits&) { return show(s.insert(std::string(1100, 'n'), json{{"a", 1}})).substr(0, 40); },
       "Validation error: Key of 2203 bytes exce", std::string(40, 'n')},
      {"a failed write changes nothing",
       [](RecordStore& s, const Limits& l) {
         (void)s.insert("t", json{{"a", 1}});
         // Both error prefixes are 16 characters, so the cut keeps the kind of error and drops the
         // details that differ by engine.
         const std::string refused = show(s.insert("t", record_of_length(l.largest_record + 1))).substr(0, 16);
         const std::string count = show(s.count("t"));
         const std::string first = show(s.get_text("t", "t_1"));
         const std::string second = show(s.get_text("t", "t_2"));
         // The next insert gets t_3 on both engines, so the refused insert used up t_2 while
         // storing nothing.
         return fmt::format("{} {} {} {} {}", refused, count, first, second, show(s.insert("t", json{{"a", 3}})));
       },
       R"(Validation error 1 {"_id":"t_1","a":1} absent t_3)", R"(Database is full 1 {"_id":"t_1","a":1} absent t_3)"},
  };
  return all;
}

// Each case gets a new temporary disk database and a new RAM store, so no case sees another's
// records.
TEST(RecordStoreContract, BothEnginesAnswerEachCaseAsTheirRulesSay) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    norvane::testing::TempDir dir;
    auto disk = Database::create(dir.file("c.nvx"));
    ASSERT_TRUE(disk.has_value());
    RamStore ram("c", kRamLimit);
    // The disk engine's largest record is 16,777,216 bytes of stored text. One byte more is
    // reported as 16777217 in the expected error.
    EXPECT_EQ(c.run(**disk, Limits{16'777'216}), c.disk) << "disk";
    // The RAM limit leaves room for the store's and one table's overhead, so a record of exactly
    // this length fills the store.
    EXPECT_EQ(c.run(ram, Limits{kRamLimit - kRamEstimateWithTable}), c.ram) << "RAM";
  }
}

}  // namespace
}  // namespace norvane::storage
