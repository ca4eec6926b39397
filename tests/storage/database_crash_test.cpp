// A writer process is killed with SIGKILL at random moments, many times over one database.
// After each kill the database must reopen holding every write whose call had returned
// (its newest value, never an older one), the right tables and row counts, and id
// counters at or above every id that was written. Every third value is over 2 KB, in an
// overflow chain that the next write of its record (or its deletion mark) frees for later
// writes: no page may be both free and in use.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "database_test_support.h"
#include "storage/database/database.h"

namespace norvane::storage {
namespace {

constexpr int kIterations = 16;

// The value a write stores: every third one long enough for an overflow chain.
std::string value_of(int64_t seq) {
  const std::string pad = seq % 3 == 0 ? ",\"pad\":\"" + std::string(2500 + static_cast<size_t>(seq % 5) * 700, 'p') + "\"" : "";
  return "{\"seq\":" + std::to_string(seq) + pad + "}";
}
constexpr int kMaxOpsPerChild = 3000;
const char* const kTables[] = {"alpha", "beta", "gamma"};

// The writer: reports "B <table> <id> <seq>" before each record write (seq -1 = deletion
// mark) and "E" once the call returned. Never returns.
[[noreturn]] void run_writer(const std::string& path, int report_fd, uint64_t seed, int64_t first_seq) {
  auto opened = Database::open(path);
  if (!opened) ::_exit(10);
  Database& db = **opened;
  std::mt19937_64 rng(seed);
  int64_t seq = first_seq;
  auto report = [&](const std::string& line) {
    if (::write(report_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(11);
  };
  for (int op = 0; op < kMaxOpsPerChild; ++op) {
    const std::string table = kTables[rng() % 3];
    uint64_t& counter = db.change_catalogue().auto_ids[table];
    const unsigned choice = rng() % 100;
    if (choice < 55 || counter == 0) {  // a new record, as insert writes it
      const uint64_t n = counter + 1;
      const std::string id = table + "_" + std::to_string(n);
      const std::string value = value_of(++seq);
      report("B " + table + " " + id + " " + std::to_string(seq) + "\n");
      counter = n;
      if (!db.put(table, id, value)) ::_exit(12);
      ++db.change_catalogue().row_counts[table];
      if (!db.save_catalogue() || !db.apply_sync_policy()) ::_exit(13);
      report("E\n");
    } else if (choice < 75) {  // a new value for an existing id
      const std::string id = table + "_" + std::to_string(1 + rng() % counter);
      const std::string value = value_of(++seq);
      report("B " + table + " " + id + " " + std::to_string(seq) + "\n");
      if (!db.put(table, id, value) || !db.apply_sync_policy()) ::_exit(14);
      report("E\n");
    } else if (choice < 90) {  // the deletion mark
      const std::string id = table + "_" + std::to_string(1 + rng() % counter);
      report("B " + table + " " + id + " -1\n");
      auto raw = db.get_raw(table, id);
      if (!raw) ::_exit(15);
      if (*raw && !(*raw)->empty()) {
        if (!db.put(table, id, "")) ::_exit(16);
        if (int64_t& rows = db.change_catalogue().row_counts[table]; rows > 0) --rows;
        if (!db.save_catalogue() || !db.apply_sync_policy()) ::_exit(17);
      }
      report("E\n");
    } else if (choice < 97) {
      (void)db.change_catalogue();
      if (!db.save_catalogue()) ::_exit(18);
    } else {
      if (!db.sync()) ::_exit(19);
    }
  }
  ::_exit(0);
}

struct Write {
  std::string table;
  std::string id;
  std::optional<std::string> value;  // "" for the deletion mark
};

Write parse_write(const std::string& line) {
  std::istringstream in(line.substr(2));
  Write w;
  int64_t seq = 0;
  in >> w.table >> w.id >> seq;
  w.value = seq < 0 ? std::string() : value_of(seq);
  return w;
}

uint64_t id_number(const std::string& id) { return std::stoull(id.substr(id.rfind('_') + 1)); }

TEST(DatabaseCrashTest, AcknowledgedWritesSurviveSigkill) {
  testing::TempDir dir;
  const std::string path = dir.file("crash.nvx");
  ASSERT_TRUE(Database::create(path));

  std::map<std::pair<std::string, std::string>, std::optional<std::string>> expected;  // acknowledged state
  std::mt19937_64 rng(20261213);
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    // One draw seeds the writer and picks the moment it is killed.
    const uint64_t draw = rng();
    const auto reported_text = testing::run_writer_until_killed(
        draw % 400, [&](int report_fd) { run_writer(path, report_fd, draw, static_cast<int64_t>(iteration) * 1'000'000); });
    ASSERT_TRUE(reported_text.has_value());
    const std::string& reported = *reported_text;

    std::optional<Write> in_flight;
    std::istringstream lines(reported);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("B ")) {
        in_flight = parse_write(line);
      } else if (line == "E" && in_flight) {
        expected[{in_flight->table, in_flight->id}] = in_flight->value;
        in_flight.reset();
      }
    }

    auto opened = Database::open(path);
    ASSERT_TRUE(opened) << "iteration " << iteration << ": " << opened.error().to_string();
    Database& db = **opened;
    // After a kill the copy's write-back leaves the pages of one flush: nothing to rebuild.
    ASSERT_FALSE(db.repair_at_open() && db.repair_at_open()->rebuilt)
        << "iteration " << iteration << ": the open rebuilt the tree (" << db.repair_at_open()->why << ")";
    if (in_flight) {
      // The call that was cut short may have happened or not, nothing else.
      const auto key = std::make_pair(in_flight->table, in_flight->id);
      auto actual = db.get_raw(key.first, key.second);
      ASSERT_TRUE(actual);
      std::optional<std::string> before = expected.contains(key) ? expected[key] : std::nullopt;
      if (in_flight->value == std::string() && !before) before = std::nullopt;
      const bool either = *actual == in_flight->value || *actual == before ||
                          (in_flight->value == std::string() && actual->value_or("").empty() &&
                           before.value_or("").empty());
      ASSERT_TRUE(either) << "iteration " << iteration << ": " << key.second;
      if (*actual) expected[key] = *actual;
    }
    std::map<std::string, uint64_t> highest_id;
    std::map<std::string, int64_t> live;
    for (const auto& [key, value] : expected) {
      auto actual = db.get_raw(key.first, key.second);
      ASSERT_TRUE(actual);
      ASSERT_EQ(actual->value_or(""), value.value_or("")) << "iteration " << iteration << ": " << key.second;
      highest_id[key.first] = std::max(highest_id[key.first], id_number(key.second));
      if (!value.value_or("").empty()) ++live[key.first];
    }
    for (const auto& [table, highest] : highest_id) {
      EXPECT_TRUE(db.catalogue().tables.contains(table)) << table;
      EXPECT_GE(db.catalogue().auto_ids.at(table), highest) << "iteration " << iteration << ": " << table;
      EXPECT_EQ(db.catalogue().row_counts.at(table), live[table]) << "iteration " << iteration << ": " << table;
    }
    for (const auto& table : db.catalogue().tables) {
      EXPECT_TRUE(table == "_sys_metadata" || highest_id.contains(table)) << "unexpected table " << table;
    }
    EXPECT_TRUE(db.tree().check_structure(db.file()).ok()) << "iteration " << iteration;
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace norvane::storage
