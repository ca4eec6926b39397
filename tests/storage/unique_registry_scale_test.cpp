// Unique columns far past what one row could hold: a million 24-byte e-mail addresses and
// 20,000 values of 1 KB (20 MB of them, past the 16 MiB limit of a stored value). They are
// inserted with syncs, the database closed and opened again, and written by a process that
// is killed. Every sync succeeds and nothing that fits is refused; after every open the
// registry holds exactly the values the records hold: each of them is refused to another
// record, and each value no record holds is accepted. The same holds for power-cut images
// built from a recorded run of writes (syncs and memory-cap flushes among them) over such a
// database, smaller by default: the images hold the file whole in memory.
// NORVANE_UNIQUE_SCALE_EMAILS=N inserts N addresses instead of a million (a tenth of it under
// AddressSanitizer); NORVANE_UNIQUE_SCALE_POWER_EMAILS and NORVANE_UNIQUE_SCALE_POWER_BLOBS
// size the power-cut trial's database (20,000 and 2,000), NORVANE_UNIQUE_SCALE_IMAGES the
// number of its images (4).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "database_test_support.h"
#include "storage/database/database.h"
#include "support/crash_history.h"
#include "support/disk_record.h"

namespace norvane::storage {
namespace {

using nlohmann::json;
using norvane::testing::DiskRecord;

constexpr const char* kDbName = "scale.nvx";
constexpr uint64_t kSyncEvery = 10'000;

std::string email(uint64_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "u%011llu@example.org", static_cast<unsigned long long>(n));
  return text;  // 24 bytes
}
std::string blob(uint64_t n) {
  char head[32];
  std::snprintf(head, sizeof head, "b%llu-", static_cast<unsigned long long>(n));
  std::string text(head);
  text.resize(1024, 'x');
  return text;
}

// One table with a unique column: which value (by number) each record (by the number of its
// id) holds. Records are inserted in id order and do not come back once deleted.
struct Column {
  const char* table;
  const char* field;
  std::string (*value)(uint64_t);
  std::vector<uint64_t> value_of{0};   // per record: its value, 0 once deleted
  std::vector<uint64_t> holder_of{0};  // per value given out: the record holding it, 0 when none
  uint64_t live = 0;

  std::string id(uint64_t record) const { return std::string(table) + "_" + std::to_string(record); }
  json document(uint64_t v) const { return {{field, value(v)}}; }
  // The number of a value's text.
  uint64_t number_of(const std::string& text) const {
    return std::stoull(text.substr(1, value == email ? 11 : text.find('-') - 1));
  }
  uint64_t new_value() {
    holder_of.push_back(0);
    return holder_of.size() - 1;
  }
  // Record `record` holds value `v` now (0: it is deleted).
  void put(uint64_t record, uint64_t v) {
    if (value_of.size() <= record) value_of.resize(record + 1, 0);
    if (holder_of.size() <= v) holder_of.resize(v + 1, 0);
    if (const uint64_t old = value_of[record]; old != 0) {
      holder_of[old] = 0;
      --live;
    }
    if (v != 0) {
      holder_of[v] = record;
      ++live;
    }
    value_of[record] = v;
  }
};

struct Model {
  Column emails{"mails", "email", email};
  Column blobs{"blobs", "key", blob};
  Column& of(const std::string& table) { return table == emails.table ? emails : blobs; }
};

// Faults of `db` against the model: the registry of each column is exactly the values its
// records hold (every one refused to another record, every other one accepted), and each
// table counts its records.
std::vector<std::string> registry_faults(const Database& db, const Model& model) {
  std::vector<std::string> faults;
  for (const Column* c : {&model.emails, &model.blobs}) {
    const auto* values = db.constraints().unique_values_of(c->table, c->field);
    if (values == nullptr) return {std::string(c->table) + " lost its unique column"};
    if (values->size() != c->live) {
      faults.push_back(std::string(c->table) + " registers " + std::to_string(values->size()) + " values for " +
                       std::to_string(c->live) + " records");
    }
    if (db.count(c->table).value_or(0) != c->live) faults.push_back(std::string(c->table) + " counts wrong");
    for (uint64_t v = 1; v < c->holder_of.size() && faults.size() < 5; ++v) {
      if (values->contains(c->value(v)) != (c->holder_of[v] != 0)) {
        faults.push_back(std::string(c->table) + " value " + std::to_string(v) +
                         (c->holder_of[v] != 0 ? " held by a record is not registered" : " of no record is registered"));
      }
    }
  }
  return faults;
}

// One write of the workload: a new value inserted, a record deleted or given a new value, or
// a value held already offered to a new record (refused).
struct Write {
  enum Kind { Insert, Remove, Update, Duplicate } kind;
  Column* column;
  uint64_t record;  // the record written (Insert: the one it makes)
  uint64_t value;   // its new value (Remove: 0; Duplicate: the value offered)
};

Write next_write(Model& model, std::mt19937_64& rng) {
  Column& c = rng() % 8 == 0 ? model.blobs : model.emails;
  const uint64_t record = 1 + rng() % (c.value_of.size() - 1);
  const auto kind = rng() % 10;
  if (kind < 5 || c.value_of[record] == 0) return {Write::Insert, &c, c.value_of.size(), c.new_value()};
  if (kind < 7) return {Write::Remove, &c, record, 0};
  if (kind < 9) return {Write::Update, &c, record, c.new_value()};
  return {Write::Duplicate, &c, record, c.value_of[record]};
}

// Applies `w` to `db`; every write but the duplicate is acknowledged, and no sync fails.
void apply(Database& db, const Write& w) {
  const Column& c = *w.column;
  switch (w.kind) {
    case Write::Insert: {
      const auto id = db.insert(c.table, c.document(w.value));
      ASSERT_TRUE(id) << c.table << ": " << id.error().to_string();
      ASSERT_EQ(*id, c.id(w.record));
      break;
    }
    case Write::Remove:
      ASSERT_TRUE(db.remove(c.table, c.id(w.record)).value_or(false));
      break;
    case Write::Update:
      ASSERT_TRUE(db.update(c.table, c.id(w.record), c.document(w.value)).value_or(false));
      break;
    case Write::Duplicate: {
      const auto refused = db.insert(c.table, c.document(w.value));
      ASSERT_FALSE(refused) << "a value held already was accepted";
      ASSERT_NE(refused.error().message().find("Unique constraint violation"), std::string::npos);
      break;
    }
  }
  ASSERT_FALSE(db.write_failure()) << db.write_failure()->to_string();
}

// `writes` writes chosen from the model by `seed`, applied to `db` (when given) and to the
// model; `done` hears of each acknowledged change.
void churn(Database* db, Model& model, uint64_t seed, uint64_t writes,
           const std::function<void(const Write&)>& done = {}) {
  std::mt19937_64 rng(seed);
  for (uint64_t i = 0; i < writes; ++i) {
    const Write w = next_write(model, rng);
    if (db != nullptr) {
      ASSERT_NO_FATAL_FAILURE(apply(*db, w));
    }
    if (w.kind == Write::Duplicate) continue;
    w.column->put(w.record, w.value);
    if (done) done(w);
  }
}

// Makes the database: `emails` addresses and `blobs` 1 KB values inserted, a sync after
// every 10,000 writes, and now and then a value held already refused.
void build(Database& db, Model& model, uint64_t emails, uint64_t blobs) {
  ASSERT_TRUE(db.create_table_with_constraints("mails", {{"email", ConstraintKind::unique()}}));
  ASSERT_TRUE(db.create_table_with_constraints("blobs", {{"key", ConstraintKind::unique()}}));
  db.set_sync_mode(2);  // the syncs below, each checked
  uint64_t written = 0;
  for (Column* c : {&model.emails, &model.blobs}) {
    const uint64_t count = c == &model.emails ? emails : blobs;
    for (uint64_t n = 1; n <= count; ++n) {
      const Write w{Write::Insert, c, n, c->new_value()};
      ASSERT_NO_FATAL_FAILURE(apply(db, w));
      c->put(w.record, w.value);
      if (n % 4999 == 0) {
        ASSERT_NO_FATAL_FAILURE(apply(db, {Write::Duplicate, c, 0, n / 2}));
      }
      if (++written % kSyncEvery == 0) {
        ASSERT_TRUE(db.sync()) << "after " << written << " writes";
      }
    }
  }
  ASSERT_TRUE(db.sync());
}

// The value a record held in `model` (0: none).
uint64_t before_value(const Model& model, const std::string& table, uint64_t record) {
  const Column& c = table == model.emails.table ? model.emails : model.blobs;
  return record < c.value_of.size() ? c.value_of[record] : 0;
}

// The registry after a power cut at some points of a recorded run of writes (syncs and
// memory-cap flushes among them) over the database in `dir`: each record written shows a
// state the run allows, and the registry is exactly what the records hold.
void check_power_cuts(const testing::TempDir& dir, Model& model) {
  using Key = std::pair<std::string, uint64_t>;  // table, record
  constexpr uint64_t kRounds = 3;
  constexpr uint64_t kWritesPerRound = 1000;
  norvane::testing::CrashHistory<Key, uint64_t> history;
  const Model before = model;
  {
    // The records the run will write, with the values they hold before it (a run on the
    // model alone picks the same writes).
    Model dry = model;
    for (uint64_t round = 0; round < kRounds; ++round) {
      churn(nullptr, dry, 700 + round, kWritesPerRound, [&](const Write& w) {
        history.wrote({w.column->table, w.record}, before_value(before, w.column->table, w.record), 0);
      });
    }
  }
  DiskRecord record(dir.path());
  history.completed(0);
  {
    auto db = Database::open(dir.file(kDbName));
    ASSERT_TRUE(db) << db.error().to_string();
    (*db)->set_sync_mode(2);
    (*db)->set_dirty_page_cap(256 * 4096);  // memory-cap flushes between the syncs
    for (uint64_t round = 0; round < kRounds; ++round) {
      const uint64_t at = record.events().size();
      ASSERT_NO_FATAL_FAILURE(churn(db->get(), model, 700 + round, kWritesPerRound,
                                    [&](const Write& w) { history.wrote({w.column->table, w.record}, w.value, at); }));
      if (round + 1 < kRounds) {
        ASSERT_TRUE((*db)->sync());
        history.completed(record.events().size());
      }
    }
  }  // the close syncs
  history.completed(record.events().size());
  record.stop();
  const uint64_t events = record.events().size();
  const uint64_t images = norvane::testing::scaled_count("NORVANE_UNIQUE_SCALE_IMAGES", 4, 1);
  std::mt19937_64 rng(99);
  for (uint64_t image = 0; image < images; ++image) {
    DiskRecord::Plan plan;
    plan.crash_at = events / 3 + rng() % (events - events / 3);
    plan.fate = norvane::testing::random_subset(rng, record.pending_at(plan.crash_at), image % 2 == 1);
    plan.sector_kept = norvane::testing::random_tear(rng);
    SCOPED_TRACE("image " + std::to_string(image) + ", a power cut at event " + std::to_string(plan.crash_at));
    testing::TempDir out;
    record.build_image(plan, out.path());
    auto db = Database::open(out.file(kDbName));
    ASSERT_TRUE(db) << db.error().to_string();
    Model shown = before;
    for (const auto& [key, writes] : history.writes()) {
      Column& c = shown.of(key.first);
      auto stored = (*db)->get(c.table, c.id(key.second));
      ASSERT_TRUE(stored);
      const uint64_t v = *stored ? c.number_of((**stored).at(c.field).get<std::string>()) : 0;
      ASSERT_TRUE(history.allowed(key, plan.crash_at).contains(v)) << c.id(key.second) << " shows value " << v;
      c.put(key.second, v);
    }
    shown.emails.holder_of.resize(model.emails.holder_of.size(), 0);
    shown.blobs.holder_of.resize(model.blobs.holder_of.size(), 0);
    const auto faults = registry_faults(**db, shown);
    ASSERT_TRUE(faults.empty()) << faults.front();
  }
}

TEST(UniqueRegistryScale, ValuesFarPastOneRowSurviveSyncsReopensAndKills) {
  const uint64_t emails = norvane::testing::scaled_count("NORVANE_UNIQUE_SCALE_EMAILS", 1'000'000, 10);
  testing::TempDir dir;
  const std::string path = dir.file(kDbName);
  Model model;
  {
    auto db = Database::create(path);
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_NO_FATAL_FAILURE(build(**db, model, emails, 20'000));
  }
  {
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error().to_string();
    const auto faults = registry_faults(**db, model);
    ASSERT_TRUE(faults.empty()) << "after a clean close: " << faults.front();
  }
  // A process writes and is killed: every write it acknowledged is there after the open.
  ASSERT_EQ(testing::run_as_crashing_process([&] {
              auto db = Database::open(path);
              if (!db) return 1;
              Model theirs = model;
              churn(db->get(), theirs, 42, 3000);
              if (::testing::Test::HasFailure()) return 2;
              testing::crash_now();
            }),
            0);
  churn(nullptr, model, 42, 3000);
  auto db = Database::open(path);
  ASSERT_TRUE(db) << db.error().to_string();
  const auto faults = registry_faults(**db, model);
  ASSERT_TRUE(faults.empty()) << "after a kill: " << faults.front();
}

TEST(UniqueRegistryScale, RegistryAfterPowerCutsIsWhatTheRecordsHold) {
  testing::TempDir dir;
  Model model;
  {
    auto db = Database::create(dir.file(kDbName));
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_NO_FATAL_FAILURE(build(**db, model,
                                  norvane::testing::scaled_count("NORVANE_UNIQUE_SCALE_POWER_EMAILS", 20'000, 10),
                                  norvane::testing::scaled_count("NORVANE_UNIQUE_SCALE_POWER_BLOBS", 2'000, 10)));
  }
  ASSERT_NO_FATAL_FAILURE(check_power_cuts(dir, model));
}

}  // namespace
}  // namespace norvane::storage
