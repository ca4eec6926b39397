// Bad input that a careless or hostile host may pass: writes into the engine's own tables
// and files that are no snapshot. Each ends in an error, and the database it was aimed at
// keeps its records and passes the integrity check, also after reopening.
#include <gmock/gmock.h>

#include <fstream>
#include <functional>

#include "ffi_fixture.h"

namespace {

using EdgeInputs = FfiTest;

bool integrity_valid(NorvaneHandle* h) {
  char* report = norvane_verify_integrity(h);
  const bool valid = report != nullptr && std::string(report).find(R"("valid":true)") != std::string::npos;
  norvane_free_string(report);
  return valid;
}

TEST_F(EdgeInputs, EngineTablesAreClosedToWrites) {
  NorvaneHandle* h = norvane_open(path("s.nvx").c_str());
  ASSERT_NE(h, nullptr);
  const std::string id = take(norvane_insert(h, "t", R"({"sentinel":true})"));
  norvane_sync(h);
  const std::string sentinel = take(norvane_get(h, "t", id.c_str()));

  const std::string written = "Table '_sys_metadata' belongs to the engine and cannot be written to.";
  const struct {
    std::string call;
    std::function<std::string()> run;  // the failure as the caller sees it
    std::string expected;
  } cases[] = {
      {"insert", [&] { return norvane_insert(h, "_sys_metadata", R"({"x":1})") ? "accepted" : last_error(); },
       "NVX-QUERY-004: " + written},
      {"insert other", [&] { return norvane_insert(h, "_sys_other", "{}") ? "accepted" : last_error(); },
       "NVX-QUERY-004: Table '_sys_other' belongs to the engine and cannot be written to."},
      {"update", [&] { return norvane_update(h, "_sys_metadata", "tables", R"({"x":1})") == 0 ? "accepted" : last_error(); },
       "NVX-QUERY-004: " + written},
      {"delete", [&] { return norvane_delete(h, "_sys_metadata", "tables") == 0 ? "accepted" : last_error(); },
       "NVX-QUERY-004: " + written},
      {"create", [&] { return norvane_create_table(h, "_sys_metadata") == 0 ? "accepted" : last_error(); },
       "NVX-QUERY-004: Table '_sys_metadata' belongs to the engine and cannot be created."},
      {"create with engine",
       [&] { return norvane_create_table_with_engine(h, "_sys_new", "Disk") == 0 ? "accepted" : last_error(); },
       "NVX-QUERY-004: Table '_sys_new' belongs to the engine and cannot be created."},
      {"drop", [&] { return norvane_drop_table(h, "_sys_metadata") == 0 ? "accepted" : last_error(); },
       "NVX-QUERY-004: Table '_sys_metadata' belongs to the engine and cannot be dropped."},
      {"INSERT", [&] { return take(norvane_query(h, "INSERT INTO _sys_metadata {x: 1}")); },
       R"({"ok":false,"result":"Validation error: )" + written + "\"}"},
      {"UPDATE", [&] { return take(norvane_query(h, "UPDATE _sys_metadata SET {x: 1}")); },
       R"({"ok":false,"result":"Validation error: )" + written + "\"}"},
      {"DELETE", [&] { return take(norvane_query(h, "DELETE FROM _sys_metadata WHERE x = 1")); },
       R"({"ok":false,"result":"Validation error: )" + written + "\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expected) << c.call;

  // Reads stay open.
  EXPECT_GT(norvane_count(h, "_sys_metadata"), 0) << last_error();
  EXPECT_THAT(take(norvane_query(h, "SELECT * FROM _sys_metadata")), ::testing::StartsWith(R"({"count":)"));
  EXPECT_TRUE(integrity_valid(h));
  norvane_close(h);

  h = norvane_open(path("s.nvx").c_str());
  ASSERT_NE(h, nullptr) << last_error();
  EXPECT_TRUE(integrity_valid(h));
  EXPECT_EQ(take(norvane_get(h, "t", id.c_str())), sentinel);
  EXPECT_EQ(norvane_count(h, "t"), 1);
  norvane_close(h);
}

// A restore reads the whole file as one snapshot before it touches the store: a file that
// is not one, or has anything after the counters, leaves the rows as they were.
TEST_F(EdgeInputs, RestoreOfWhatIsNoSnapshotKeepsTheStore) {
  NorvaneHandle* ram = norvane_create_ram_db(path("r.nvx").c_str(), 0);
  ASSERT_NE(ram, nullptr);
  const std::string id = take(norvane_insert(ram, "t", R"({"sentinel":true})"));
  ASSERT_EQ(norvane_snapshot(ram, path("good.snap").c_str()), 0);
  std::ifstream in(path("good.snap"), std::ios::binary);
  const std::string good{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const struct {
    std::string bytes;
    std::string error;
  } files[] = {
      {std::string(4096, '\0'), "unexpected 4080 bytes after the id counters"},
      {good + "x", "unexpected 1 bytes after the id counters"},
      {good.substr(0, good.size() - 1), "io error: unexpected end of file"},
  };
  for (const auto& f : files) {
    std::ofstream(path("bad.snap"), std::ios::binary | std::ios::trunc) << f.bytes;
    EXPECT_EQ(norvane_restore(ram, path("bad.snap").c_str()), -1);
    EXPECT_EQ(last_error(), "Database corrupted: Snapshot deserialize error: " + f.error);
    EXPECT_EQ(norvane_count(ram, "t"), 1);
    EXPECT_EQ(take(norvane_get(ram, "t", id.c_str())), R"({"_id":")" + id + R"(","sentinel":true})");
  }
  norvane_close(ram);
}

}  // namespace
