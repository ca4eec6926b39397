#include <thread>

#include "ffi_fixture.h"
#include "util/json_reader.h"

namespace {

using Records = FfiTest;

// Ids are numbered per table from 1, and get answers the fields in key order with "_id" first.
TEST_F(Records, MainRoad) {
  NorvaneHandle* h = norvane_open(path("app.nvx").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(take(norvane_list_tables(h)), "[]");
  EXPECT_EQ(take(norvane_insert(h, "users", R"({"name":"ann","age":31,"bio":"likes running dogs"})")), "users_1");
  EXPECT_EQ(take(norvane_insert(h, "users", R"({"name":"bob","age":25})")), "users_2");
  EXPECT_EQ(take(norvane_get(h, "users", "users_1")), R"({"_id":"users_1","age":31,"bio":"likes running dogs","name":"ann"})");
  EXPECT_EQ(norvane_update(h, "users", "users_2", R"({"age":26})"), 1);
  // An update of a missing id answers 0 rather than -1 and leaves no last error.
  EXPECT_EQ(norvane_update(h, "users", "users_9", R"({"age":26})"), 0);
  EXPECT_EQ(last_error(), "<none>");
  EXPECT_EQ(norvane_count(h, "users"), 2);
  EXPECT_EQ(norvane_table_exists(h, "users"), 1);
  EXPECT_EQ(norvane_table_exists(h, "nope"), 0);
  // A null table searches every table, and each hit is answered as "table:id".
  EXPECT_EQ(take(norvane_search(h, nullptr, "dog")), R"(["users:users_1"])");
  EXPECT_EQ(take(norvane_query(h, "SELECT * FROM users WHERE age >= 26 ORDER BY age DESC")),
            R"({"count":2,"ok":true,"rows":[{"_id":"users_1","age":31,"bio":"likes running dogs","name":"ann"},{"_id":"users_2","age":26,"name":"bob"}]})");
  EXPECT_EQ(take(norvane_query_safe(h, "SELECT * FROM users WHERE name = ?1", R"(["bob"])")),
            R"({"count":1,"ok":true,"rows":[{"_id":"users_2","age":26,"name":"bob"}]})");
  // users_2 was inserted and then updated once, hence two history entries.
  const std::string history = take(norvane_get_history(h, "users", "users_2"));
  EXPECT_EQ(norvane::util::parse_json(history)->size(), 2u) << history;
  EXPECT_EQ(norvane_delete(h, "users", "users_2"), 1);
  // A second delete of the same id finds nothing, so it answers 0, not an error.
  EXPECT_EQ(norvane_delete(h, "users", "users_2"), 0);
  EXPECT_EQ(norvane_get(h, "users", "users_2"), nullptr);
  EXPECT_EQ(last_error(), "<none>");
  norvane_close(h);
  // Reopening shows that the delete and the search index both outlived the handle.
  h = norvane_open(path("app.nvx").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(norvane_count(h, "users"), 1);
  EXPECT_EQ(take(norvane_search(h, nullptr, "running")), R"(["users:users_1"])");
  EXPECT_EQ(norvane_drop_table(h, "users"), 0);
  EXPECT_EQ(norvane_table_exists(h, "users"), 0);
  norvane_close(h);
}

// Each case compares only the first error.size() characters of the last error, so the "JSON parse
// error: " cases check just that prefix.
TEST_F(Records, ArgumentChecks) {
  NorvaneHandle* h = norvane_open(path("a.nvx").c_str());
  // 0x1001 is not a multiple of 8, so the handle is refused for its alignment.
  auto* misaligned = reinterpret_cast<NorvaneHandle*>(0x1001);
  struct Case {
    std::function<bool()> call;
    std::string error;
  };
  const Case cases[] = {
      {[&] { return norvane_create_table(nullptr, "t") == -1; }, "norvane_create_table: invalid handle: handle is null"},
      {[&] { return norvane_get(misaligned, "t", "1") == nullptr; },
       "norvane_get: invalid handle: handle alignment violation: address 0x1001 is not aligned to 8 bytes"},
      {[&] { return norvane_create_table(h, nullptr) == -1; },
       "norvane_create_table: invalid name pointer: string pointer is null"},
      {[&] { return norvane_create_table(h, "\xff") == -1; },
       "norvane_create_table: invalid name pointer: invalid UTF-8 in C string: invalid utf-8 sequence of 1 bytes from index 0"},
      {[&] { return norvane_insert(h, "t", nullptr) == nullptr; }, "norvane_insert: invalid json pointer: string pointer is null"},
      {[&] { return norvane_insert(h, "t", "{} x") == nullptr; }, "JSON parse error: "},
      {[&] { return norvane_update(h, "t", "t_1", "{") == -1; }, "JSON parse error: "},
      {[&] { return norvane_create_ram_table(nullptr, "t") == -1; }, "null handle"},
      {[&] { return norvane_create_ram_table(h, nullptr) == -1; }, "null table_name"},
      {[&] { return norvane_list_tables(nullptr) == nullptr; }, "null handle"},
      {[&] { return norvane_query(h, nullptr) == nullptr; }, "norvane_query: invalid sql pointer: string pointer is null"},
      {[&] { return norvane_query_safe(h, "SELECT * FROM t WHERE a = ?1", "{}") == nullptr; },
       "query_safe: params must be a JSON array"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.call());
    EXPECT_EQ(last_error().substr(0, c.error.size()), c.error);
  }
  // A name of 4'194'304 bytes is refused with exactly this text.
  const std::string too_long(4'194'304, 'a');
  EXPECT_EQ(norvane_create_table(h, too_long.c_str()), -1);
  EXPECT_EQ(last_error(), "norvane_create_table: null name");
  // Exports without a message leave no last error.
  EXPECT_EQ(norvane_count(nullptr, "t"), -1);
  EXPECT_EQ(norvane_search(h, nullptr, nullptr), nullptr);
  // The earlier "null name" message is gone after these two calls.
  EXPECT_EQ(last_error(), "<none>");
  // Sets a parse error, so the next check can show that table_exists(nullptr) keeps it.
  norvane_insert(h, "t", "{");
  EXPECT_EQ(norvane_table_exists(nullptr, "t"), -1);
  EXPECT_EQ(last_error().rfind("JSON parse error", 0), 0u);  // left in place
  norvane_close(h);
}

// A RAM table is counted and numbered, but list_tables and table_exists do not report it; only
// disk tables show there.
TEST_F(Records, RamRouting) {
  NorvaneHandle* h = norvane_open(path("d.nvx").c_str());
  ASSERT_EQ(norvane_create_ram_table(h, "t"), 0);
  EXPECT_EQ(take(norvane_get_engine_type(h)), "RAM");
  EXPECT_EQ(take(norvane_insert(h, "t", R"({"a":1})")), "t_1");
  EXPECT_EQ(norvane_count(h, "t"), 1);
  EXPECT_EQ(norvane_count(h, "missing"), 0);
  EXPECT_EQ(take(norvane_list_tables(h)), "[]");
  EXPECT_EQ(norvane_table_exists(h, "t"), 0);
  // The name is already held by the RAM store, so creating it again fails.
  EXPECT_EQ(norvane_create_table_with_engine(h, "t", "RAM"), -1);
  EXPECT_EQ(last_error(), "Validation error: Table 't' already exists");
  // With lowercase "ram" the table lands where table_exists sees it, unlike the RAM table "t".
  EXPECT_EQ(norvane_create_table_with_engine(h, "disk_t", "ram"), 0);
  EXPECT_EQ(norvane_table_exists(h, "disk_t"), 1);
  norvane_close(h);
}

TEST_F(Records, MaintenanceOnDisk) {
  NorvaneHandle* h = norvane_open(path("m.nvx").c_str());
  // An empty database checks zero pages and zero tables.
  EXPECT_EQ(take(norvane_verify_integrity(h)), R"({"issues":[],"pages_checked":0,"tables_verified":0,"valid":true})");
  for (int i = 0; i < 3; ++i) take(norvane_insert(h, "a", R"({"x":1})"));
  const auto report = *norvane::util::parse_json(take(norvane_verify_integrity(h)));
  EXPECT_EQ(report["valid"], true);
  EXPECT_GE(report["pages_checked"].get<int>(), 1);
  EXPECT_EQ(report["tables_verified"], 2);  // "a" and the engine's own table
  // The missing "sub/dir" directories are created; the answer's "bytes" equals the copy's size on
  // disk.
  const std::string backup = take(norvane_backup(h, path("sub/dir/b.nvx").c_str()));
  const auto b = *norvane::util::parse_json(backup);
  EXPECT_EQ(b["dest"], path("sub/dir/b.nvx"));
  EXPECT_EQ(b["bytes"], std::filesystem::file_size(path("sub/dir/b.nvx")));
  EXPECT_EQ(norvane_backup(h, path("m.nvx").c_str()), nullptr);  // never over the database itself
  norvane_close(h);
  // The backup opens as a database of its own holding all three records.
  NorvaneHandle* copy = norvane_open(path("sub/dir/b.nvx").c_str());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(norvane_count(copy, "a"), 3);
  norvane_close(copy);
}

// Two threads, two handles, each with its own last error.
TEST_F(Records, LastErrorPerThreadWithTwoHandles) {
  std::string seen[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    // t is captured by value so each thread keeps its index; each writes only its own slot of
    // seen.
    threads[t] = std::thread([&, t] {
      NorvaneHandle* h = norvane_open(path("th" + std::to_string(t) + ".nvx").c_str());
      for (int i = 0; i < 50; ++i) take(norvane_insert(h, "t", R"({"i":1})"));
      // Thread 0 fails on bad JSON and thread 1 on a null pointer, so their last errors differ.
      norvane_insert(h, t == 0 ? "t" : "u", t == 0 ? "{bad" : nullptr);
      seen[t] = last_error();
      norvane_close(h);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(seen[0].rfind("JSON parse error: ", 0), 0u) << seen[0];
  EXPECT_EQ(seen[1], "norvane_insert: invalid json pointer: string pointer is null");
}

}  // namespace

namespace {

// Statements act on the handle's own database: a CREATE TABLE shows up in table_exists, a
// comment-only text succeeds with an empty result, empty text fails and sets a last error, and a
// misspelled WHERE fails without deleting anything.
TEST_F(Records, StatementPathRunsOnTheHandlesDatabase) {
  NorvaneHandle* h = norvane_open(path("s.nvx").c_str());
  ASSERT_NE(h, nullptr);
  take(norvane_insert(h, "t", R"({"a":1})"));
  const auto ok = *norvane::util::parse_json(take(norvane_query(h, "CREATE TABLE other")));
  EXPECT_EQ(ok["ok"], true) << ok;
  EXPECT_EQ(norvane_table_exists(h, "other"), 1);
  EXPECT_EQ(take(norvane_query(h, "-- only a comment")), R"({"ok":true,"result":""})");
  const auto empty = *norvane::util::parse_json(take(norvane_query(h, "")));
  EXPECT_EQ(empty["ok"], false);
  EXPECT_NE(last_error(), "<none>");
  const auto del = *norvane::util::parse_json(take(norvane_query(h, "DELETE FROM t WERE id = 1")));
  EXPECT_EQ(del["ok"], false) << del;
  EXPECT_EQ(norvane_count(h, "t"), 1);
  norvane_close(h);
}

}  // namespace
