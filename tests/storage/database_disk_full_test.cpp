// A writer whose files cannot grow past a size limit (RLIMIT_FSIZE with SIGXFSZ ignored,
// so a write past it fails as on a full disk) runs inserts, merge updates and deletes and
// is then killed. After the reopen, exactly the acknowledged writes are there: none of
// them reverted, and no call that reported a failure left a record, a changed value or a
// posting behind.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "database_test_support.h"
#include "storage/database/database.h"
#include "support/sanitizer_build.h"

namespace norvane::storage {
namespace {

using nlohmann::json;

#if defined(NORVANE_ADDRESS_SANITIZER) || defined(NORVANE_THREAD_SANITIZER)
constexpr int kCrashRounds = 4;
#else
constexpr int kCrashRounds = 10;
#endif
constexpr int kOpsPerWriter = 1500;
// How far the files may grow in one writer's life: a few hundred writes' worth.
constexpr uint64_t kGrowthBudget = 256 * 1024;

std::string word(int64_t seq) { return fmt::format("w{}", seq); }

json document(int64_t seq, std::mt19937_64& rng) {
  return json{{"text", word(seq) + " " + std::string(40 + rng() % 360, 'p')}};
}

// Limits every file this process writes to `limit` bytes.
void limit_file_size(uint64_t limit) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit rl{limit, limit};
  if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(20);
}

// Runs `ops` writes on table "t", reporting "B <kind> <id> <seq> <text>" before each and
// "E" (acknowledged) or "F" (refused) after it. Ends without closing, as a crash would.
[[noreturn]] void run_writer(const std::string& path, int report_fd, uint64_t seed, int64_t first_seq,
                             uint64_t limit, int ops) {
  limit_file_size(limit);
  auto opened = Database::open(path);
  if (!opened) ::_exit(10);
  Database& db = **opened;
  std::mt19937_64 rng(seed);
  auto report = [&](const std::string& line) {
    if (::write(report_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(11);
  };
  for (int i = 0; i < ops; ++i) {
    const int64_t seq = first_seq + i;
    std::vector<std::string> ids;
    if (auto rows = db.scan_table("t")) {
      for (auto& row : *rows) ids.push_back(row.first);
    }
    const unsigned choice = rng() % 100;
    const json doc = document(seq, rng);
    const std::string text = doc["text"].get<std::string>();
    bool ok = false;
    if (choice < 50 || ids.empty()) {
      const std::string id = "t_" + std::to_string(testing::id_counter(db.catalogue(), "t") + 1);
      report("B insert " + id + " " + std::to_string(seq) + " " + text + "\n");
      auto got = db.insert("t", doc);
      if (got && *got != id) ::_exit(12);
      ok = got.has_value();
    } else if (choice < 80) {
      const std::string& id = ids[rng() % ids.size()];
      report("B update " + id + " " + std::to_string(seq) + " " + text + "\n");
      auto done = db.update("t", id, doc);
      if (done && !*done) ::_exit(13);
      ok = done.has_value();
    } else {
      const std::string& id = ids[rng() % ids.size()];
      report("B delete " + id + " " + std::to_string(seq) + " -\n");
      auto done = db.remove("t", id);
      if (done && !*done) ::_exit(14);
      ok = done.has_value();
    }
    report(ok ? "E\n" : "F\n");
  }
  ::_exit(0);
}

struct Op {
  std::string kind, id, text;
  int64_t seq = 0;
};

struct Model {
  std::map<std::string, json> live;
  std::vector<Op> refused;

  void apply(const Op& op) {
    if (op.kind == "insert") {
      live[op.id] = json{{"_id", op.id}, {"text", op.text}};
    } else if (op.kind == "update") {
      live[op.id]["text"] = op.text;
    } else {
      live.erase(op.id);
    }
  }
};

// Reads a writer's report into the model; returns the call that was cut short, if any.
std::optional<Op> read_report(const std::string& reported, Model& model, int& acknowledged) {
  std::optional<Op> in_flight;
  std::istringstream lines(reported);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("B ")) {
      std::istringstream in(line.substr(2));
      Op op;
      in >> op.kind >> op.id >> op.seq;
      std::getline(in >> std::ws, op.text);
      in_flight = op;
    } else if (in_flight && (line == "E" || line == "F")) {
      if (line == "E") {
        model.apply(*in_flight);
        ++acknowledged;
      } else {
        model.refused.push_back(*in_flight);
      }
      in_flight.reset();
    }
  }
  return in_flight;
}

// The reopened database holds exactly the model; the call cut short by the kill counts as
// done or not done, whichever the file shows.
void expect_exactly_the_model(Database& db, Model& model, const std::optional<Op>& in_flight, int round) {
  // After a kill the copy's write-back leaves the pages of one flush: nothing to rebuild.
  ASSERT_FALSE(db.repair_at_open() && db.repair_at_open()->rebuilt)
      << "round " << round << ": the open rebuilt the tree (" << db.repair_at_open()->why << ")";
  if (in_flight) {
    auto actual = db.get("t", in_flight->id);
    ASSERT_TRUE(actual);
    Model done = model;
    done.apply(*in_flight);
    const bool matches_before = model.live.contains(in_flight->id)
                                    ? (*actual && **actual == model.live[in_flight->id])
                                    : !*actual;
    const bool matches_after =
        done.live.contains(in_flight->id) ? (*actual && **actual == done.live[in_flight->id]) : !*actual;
    ASSERT_TRUE(matches_before || matches_after) << "round " << round << ": " << in_flight->kind << " "
                                                 << in_flight->id;
    if (!matches_before) model = done;
  }
  auto rows = db.scan_table("t");
  ASSERT_TRUE(rows);
  std::set<std::string> stored;
  for (const auto& [id, bytes] : *rows) stored.insert(id);
  for (const auto& [id, record] : model.live) {
    auto actual = db.get("t", id);
    ASSERT_TRUE(actual);
    ASSERT_TRUE(actual->has_value()) << "round " << round << ": acknowledged " << id << " is gone";
    ASSERT_EQ(**actual, record) << "round " << round << ": " << id << " does not hold its last acknowledged value";
  }
  EXPECT_EQ(stored.size(), model.live.size()) << "round " << round << ": records nobody acknowledged";
  EXPECT_EQ(db.count("t").value(), model.live.size()) << "round " << round;
  for (const Op& op : model.refused) {
    if (op.kind == "delete") continue;  // its record's state is checked above
    // A refused insert or update wrote nothing: its words are in no record and no posting.
    EXPECT_TRUE(db.search(word(op.seq)).empty()) << "round " << round << ": refused " << op.kind << " " << op.id;
  }
  EXPECT_TRUE(db.tree().check_structure(db.file()).ok()) << "round " << round;
}

uint64_t largest_file(const std::string& path) {
  return std::max(testing::file_size(path), testing::file_size(path + ".wal"));
}

void create_database(const std::string& path) {
  auto created = Database::create(path);
  ASSERT_TRUE(created);
  ASSERT_TRUE((*created)->create_table("t"));
}

TEST(DatabaseDiskFullTest, FullDiskNeitherRevertsAcknowledgedWritesNorKeepsRefusedOnes) {
  testing::TempDir dir;
  const std::string path = dir.file("full.nvx");
  create_database(path);
  const uint64_t limit = largest_file(path) + kGrowthBudget;
  Model model;
  int acknowledged = 0;
  // The writer ends itself without closing once it has run every call: the disk is
  // full long before that.
  const auto reported = testing::run_writer_until_killed(
      UINT64_MAX, [&](int report_fd) { run_writer(path, report_fd, 7, 1, limit, kOpsPerWriter); });
  ASSERT_TRUE(reported);
  const auto in_flight = read_report(*reported, model, acknowledged);
  EXPECT_FALSE(in_flight);
  ASSERT_GT(acknowledged, 50) << "the writer should get some way before the disk is full";
  ASSERT_GT(model.refused.size(), 10u) << "the limit should refuse writes";

  auto opened = Database::open(path);
  ASSERT_TRUE(opened) << opened.error().to_string();
  expect_exactly_the_model(**opened, model, in_flight, 0);
}

TEST(DatabaseDiskFullTest, WritersKilledAtRandomOnAFullDiskLoseNothingAcknowledged) {
  testing::TempDir dir;
  const std::string path = dir.file("crash.nvx");
  create_database(path);
  Model model;
  std::mt19937_64 rng(20261213);
  for (int round = 0; round < kCrashRounds; ++round) {
    const uint64_t draw = rng();
    // The files may grow a little in each round, so every round reaches the limit anew.
    const uint64_t limit = largest_file(path) + kGrowthBudget / 2 + draw % kGrowthBudget;
    int acknowledged = 0;
    model.refused.clear();
    const auto reported = testing::run_writer_until_killed(draw % 700, [&](int report_fd) {
      run_writer(path, report_fd, draw, static_cast<int64_t>(round + 1) * 1'000'000, limit, kOpsPerWriter);
    });
    ASSERT_TRUE(reported);
    const auto in_flight = read_report(*reported, model, acknowledged);
    auto opened = Database::open(path);
    ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().to_string();
    expect_exactly_the_model(**opened, model, in_flight, round);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace norvane::storage
