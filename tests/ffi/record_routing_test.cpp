// Which engine serves a table's records on a handle: a RAM database serves every table
// from its RAM store; any other handle serves a table from the RAM store only while the
// store holds that name (a name held by both goes to RAM), and from the disk otherwise.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "ffi/ffi_fixture.h"

namespace {

using RecordRouting = FfiTest;

// "Disk" when a record inserted into the table through the handle is seen by a statement
// (statements read the disk database), else "RAM".
std::string engine_serving(NorvaneHandle* h, const std::string& table) {
  char* id = norvane_insert(h, table.c_str(), R"({"probe":1})");
  if (id == nullptr) return "insert failed";
  norvane_free_string(id);
  const std::string wanted = R"("probe":1)";
  char* rows = norvane_query(h, fmt::format("SELECT * FROM {}", table).c_str());
  const std::string seen = rows ? rows : "";
  norvane_free_string(rows);
  return seen.find(wanted) != std::string::npos ? "Disk" : "RAM";
}

TEST_F(RecordRouting, EachTableIsServedByTheEngineThatHoldsIt) {
  struct Case {
    const char* name;
    std::function<NorvaneHandle*(const std::string&)> setup;
    std::string table;
    std::string engine;
  };
  const auto disk_with_ram_table = [](const std::string& p) {
    NorvaneHandle* h = norvane_open(p.c_str());
    norvane_create_ram_table(h, "cache");
    return h;
  };
  const std::vector<Case> cases = {
      {"disk handle, no RAM store", [](const std::string& p) { return norvane_open(p.c_str()); }, "users", "Disk"},
      {"disk handle, the RAM table", disk_with_ram_table, "cache", "RAM"},
      {"disk handle, a disk table beside a RAM table", disk_with_ram_table, "users", "Disk"},
      {"disk handle, a RAM table made through the engine name",
       [](const std::string& p) {
         NorvaneHandle* h = norvane_open(p.c_str());
         norvane_create_table_with_engine(h, "fast", "RAM");
         return h;
       },
       "fast", "RAM"},
      {"disk handle, a name held by both",
       [](const std::string& p) {
         NorvaneHandle* h = norvane_open(p.c_str());
         norvane_free_string(norvane_insert(h, "both", R"({"on":"disk"})"));
         norvane_create_ram_table(h, "both");
         return h;
       },
       "both", "RAM"},
      {"RAM database, any table",
       [](const std::string& p) { return norvane_create_ram_db(p.c_str(), 0); }, "users", "RAM"},
      {"RAM database opened by engine name, any table",
       [](const std::string& p) { return norvane_open_with_engine(p.c_str(), "RAM", nullptr); }, "users", "RAM"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NorvaneHandle* h = c.setup(path(fmt::format("r{}.nvx", n++)));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(engine_serving(h, c.table), c.engine);
    norvane_close(h);
  }
}

// A table a snapshot restore loads into the RAM store is served from it from then on.
TEST_F(RecordRouting, ARestoredTableIsServedByTheRamStore) {
  NorvaneHandle* ram = norvane_create_ram_db(path("ram.nvx").c_str(), 0);
  ASSERT_EQ(take(norvane_insert(ram, "saved", R"({"a":1})")), "saved_1");
  ASSERT_EQ(norvane_snapshot(ram, path("s.snap").c_str()), 0);
  norvane_close(ram);

  NorvaneHandle* h = norvane_open(path("disk.nvx").c_str());
  ASSERT_EQ(norvane_create_ram_table(h, "cache"), 0);
  EXPECT_EQ(norvane_get(h, "saved", "saved_1"), nullptr);
  ASSERT_EQ(norvane_restore(h, path("s.snap").c_str()), 0);
  EXPECT_EQ(take(norvane_get(h, "saved", "saved_1")), R"({"_id":"saved_1","a":1})");
  EXPECT_EQ(engine_serving(h, "saved"), "RAM");
  EXPECT_EQ(take(norvane_get_engine_type(h)), "RAM");
  norvane_close(h);
}

// The errors of each engine keep their own form: a disk failure is a coded record, a RAM
// store failure its display text.
TEST_F(RecordRouting, EachEngineReportsItsErrorsInItsOwnForm) {
  NorvaneHandle* h = norvane_open(path("e.nvx").c_str());
  ASSERT_EQ(norvane_create_ram_table(h, "cache"), 0);
  ASSERT_EQ(norvane_set_memory_limit(h, 1), 0);
  EXPECT_EQ(norvane_insert(h, "cache", R"({"a":1})"), nullptr);
  EXPECT_EQ(last_error(), "Database is full (max pages reached)");
  EXPECT_NE(std::string(norvane_last_error_json()).find("NVX-FFI-099"), std::string::npos);
  const std::string long_name(1100, 'n');
  EXPECT_EQ(norvane_insert(h, long_name.c_str(), R"({"a":1})"), nullptr);
  EXPECT_EQ(std::string(norvane_last_error_json()).find("NVX-FFI-099"), std::string::npos);
  norvane_close(h);
}

}  // namespace
