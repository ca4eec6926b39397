// Table names, id counters, row counts and the registry of unique values after a kill or a
// power cut. A record write logs only its record: the catalogue and the constraints change
// in memory and their rows are written with the next flush, so an open after a crash
// rebuilds them from the rows last written and the records the log holds beyond those.
// Each workload below is one kind of change, over a database of many tables and a unique
// column, recorded at the file layer and crashed at every point of its record: before the
// next sync, after a sync, after a log clean-up, and with the pages flushed by a small memory
// cap meanwhile. Every image must open without a repair of its tree, with the names,
// counters, counts and unique values of the last acknowledged writes (a kill keeps every
// write that returned; a power cut keeps what the last sync made durable, and may keep
// more), and with unique values that are exactly those its records hold.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "database_state.h"
#include "database_test_support.h"
#include "storage/backup/logical_backup.h"
#include "storage/database/database.h"
#include "storage/database/record_key.h"
#include "support/crash_history.h"
#include "support/disk_record.h"

namespace norvane::storage {
namespace {

using nlohmann::json;
using norvane::testing::DiskRecord;
using Fate = DiskRecord::Fate;

constexpr const char* kDbName = "rows.nvx";
// Enough tables that the catalogue rows take overflow chains.
constexpr int kQuietTables = 150;
// Enough users besides the first six that their addresses take several blocks of the
// registry of unique values.
constexpr int kBulkUsers = 200;

using testing::observe;
using testing::own_faults;
using testing::Seen;

using Step = std::function<bool(Database&)>;

Step insert(std::string table, json document) {
  return [=](Database& db) { return db.insert(table, document).has_value(); };
}
Step refused_insert(std::string table, json document) {
  return [=](Database& db) { return !db.insert(table, document).has_value(); };
}
Step update(std::string table, std::string id, json document) {
  return [=](Database& db) { return db.update(table, id, document).value_or(false); };
}
Step refused_update(std::string table, std::string id, json document) {
  return [=](Database& db) { return !db.update(table, id, document).has_value(); };
}
Step remove(std::string table, std::string id) {
  return [=](Database& db) { return db.remove(table, id).value_or(false); };
}

json user(const std::string& email) { return {{"email", email}, {"text", "about " + email}}; }

// Stores users under their own ids, as a logical restore does.
Step restore_users(std::vector<json> records) {
  return [=](Database& db) {
    return restore_backup(db, DatabaseBackup::make("norvane_backup", {TableBackup{"users", records}})).has_value();
  };
}
json user_with_id(const std::string& id, const std::string& email) {
  json record = user(email);
  record["_id"] = id;
  return record;
}

struct Workload {
  const char* name;
  std::vector<Step> steps;
};

const std::vector<Workload>& workloads() {
  static const std::vector<Workload> all = {
      // Without automatic creation a new table becomes known through its first record alone.
      {"inserts into new tables",
       {[](Database& db) {
          db.set_auto_create_tables(false);
          return true;
        },
        insert("fresh_a", {{"n", 1}}), insert("fresh_b", {{"n", 2}}), insert("fresh_a", {{"n", 3}}),
        insert("quiet_007", {{"n", 4}})}},
      {"inserts into a table with a unique column",
       {insert("users", user("new1@x")), insert("users", user("new2@x")), refused_insert("users", user("new1@x")),
        insert("users", user("new3@x"))}},
      {"updates that release unique values",
       {update("users", "users_1", {{"email", "moved1@x"}}), update("users", "users_2", {{"text", "kept"}}),
        insert("users", user("u1@x")), refused_update("users", "users_3", {{"email", "u1@x"}})}},
      {"deletes that release unique values",
       {remove("users", "users_4"), remove("users", "users_5"), insert("users", user("u4@x")),
        remove("notes", "notes_2")}},
      {"records restored under their own ids",
       {restore_users({user_with_id("users_2", "back2@x")}), restore_users({user_with_id("users_9", "u9@x")}),
        insert("users", user("u2@x")), refused_insert("users", user("back2@x"))}},
      {"an empty table created",
       {[](Database& db) { return db.create_table("empty_one").has_value(); }, insert("notes", {{"n", 9}})}},
      // A table and its rule are made by one append: no image holds the table without it.
      // A rule on a table with records registers their values, logged with the rule.
      {"a table made with a unique column, and a rule on a table with records",
       {[](Database& db) {
          return db.create_table_with_constraints("members", {{"email", ConstraintKind::unique()}}).has_value();
        },
        insert("members", user("m1@x")), refused_insert("members", user("m1@x")),
        [](Database& db) { return db.create_table_with_constraints("notes", {{"n", ConstraintKind::unique()}}).has_value(); },
        refused_insert("notes", {{"n", 2}}), insert("notes", {{"n", 4}})}},
      {"a constraint defined on an empty table",
       {[](Database& db) { return db.create_table("accounts").has_value(); },
        [](Database& db) {
          return db.create_table_with_constraints("accounts", {{"name", ConstraintKind::unique()}}).has_value();
        },
        insert("accounts", {{"name", "ann"}}), refused_insert("accounts", {{"name", "ann"}}),
        insert("accounts", {{"name", "bob"}})}},
      {"a table dropped",
       {insert("notes", {{"n", 7}}), [](Database& db) { return db.drop_table("notes").has_value(); },
        [](Database& db) { return db.create_table("notes").has_value(); }, insert("notes", {{"n", 8}}),
        [](Database& db) { return db.drop_table("quiet_003").has_value(); }}},
      // The values of a dropped table's unique column go with its records, from every block
      // of them; the table made again with another unique column, and a new table's unique
      // column, hold only their own values, whatever the rows of the dropped values held.
      {"a table with a unique column dropped and made again with other rules",
       {[](Database& db) { return db.drop_table("users").has_value(); },
        [](Database& db) {
          return db.create_table_with_constraints("users", {{"text", ConstraintKind::unique()}}).has_value();
        },
        insert("users", user("u1@x")), insert("users", user("bulk00042@example.org")),
        refused_insert("users", {{"text", "about u1@x"}}),
        [](Database& db) {
          return db.create_table_with_constraints("members", {{"email", ConstraintKind::unique()}}).has_value();
        },
        insert("members", user("u2@x")), insert("members", user("bulk00043@example.org")),
        refused_insert("users", user("u1@x"))}},
  };
  return all;
}

// How the workload ends, and how its pages reach the file meanwhile.
enum class Ending { NoSync, Sync, Cleanup, MemoryCap };
struct Variant {
  const char* name;
  Ending ending;
};
constexpr Variant kVariants[] = {
    {"before a sync", Ending::NoSync},
    {"after a sync", Ending::Sync},
    {"after a log clean-up", Ending::Cleanup},
    {"flushed by the memory cap, before a sync", Ending::MemoryCap},
};

// The files of the database every workload starts from, closed cleanly: many empty tables,
// a table with a unique column whose values fill several blocks of the registry, and a
// table without one. Built once.
const std::map<std::string, std::string>& base_files() {
  static const auto* files = [] {
    testing::TempDir dir;
    {
      auto db = Database::create(dir.file(kDbName));
      EXPECT_TRUE(db) << db.error().to_string();
      for (int i = 0; db && i < kQuietTables; ++i) {
        EXPECT_TRUE((*db)->create_table(fmt::format("quiet_{:03}", i)));
      }
      EXPECT_TRUE(db && (*db)->create_table_with_constraints("users", {{"email", ConstraintKind::unique()}}));
      for (int i = 1; db && i <= 6; ++i) EXPECT_TRUE((*db)->insert("users", user(std::string("u").append(std::to_string(i)).append("@x"))));
      for (int i = 1; db && i <= kBulkUsers; ++i) {
        char email[32];
        std::snprintf(email, sizeof email, "bulk%05d@example.org", i);
        EXPECT_TRUE((*db)->insert("users", user(email)));
      }
      for (int i = 1; db && i <= 3; ++i) EXPECT_TRUE((*db)->insert("notes", {{"n", i}}));
    }
    return new std::map<std::string, std::string>(testing::folder_files(dir.path()));
  }();
  return *files;
}

// A recorded run: the state after the open (0) and after every step, where each ended in
// the record, and whether everything was durable then.
struct RecordedRun {
  testing::TempDir dir;
  std::unique_ptr<DiskRecord> record;
  std::vector<Seen> states;
  std::vector<uint64_t> ends;
  std::vector<bool> durable;
};

void record_run(const Workload& workload, Ending ending, RecordedRun& run) {
  const std::string path = run.dir.file(kDbName);
  for (const auto& [name, bytes] : base_files()) testing::write_file(run.dir.file(name), bytes);
  run.record = std::make_unique<DiskRecord>(run.dir.path());
  auto db = Database::open(path);
  ASSERT_TRUE(db) << db.error().to_string();
  (*db)->set_sync_mode(2);  // explicit syncs only
  if (ending == Ending::MemoryCap) (*db)->set_dirty_page_cap(2 * 4096);
  auto done = [&](bool durable) {
    run.states.push_back(observe(**db));
    run.ends.push_back(run.record->events().size());
    run.durable.push_back(durable);
  };
  done(true);
  for (size_t i = 0; i < workload.steps.size(); ++i) {
    ASSERT_TRUE(workload.steps[i](**db)) << "step " << i;
    done(false);
  }
  if (ending == Ending::Sync) {
    ASSERT_TRUE((*db)->sync());
    done(true);
  } else if (ending == Ending::Cleanup) {
    ASSERT_TRUE((*db)->cleanup_wal());
    done(true);
  }
  run.record->stop();
}

// Opens the image in `folder` and says what is wrong with it, given the states it may show.
std::string check_image(const RecordedRun& run, const std::filesystem::path& folder, size_t first, size_t last) {
  auto db = Database::open((folder / kDbName).string());
  if (!db) return "open failed: " + db.error().to_string();
  if ((*db)->repair_at_open() && (*db)->repair_at_open()->rebuilt) return "the open rebuilt the tree";
  const Seen seen = observe(**db);
  if (auto faults = own_faults(**db, seen); !faults.empty()) return faults.front();
  for (size_t i = first; i <= last; ++i) {
    if (seen.matches(run.states[i])) return {};
  }
  return "no state from step " + std::to_string(first) + " to " + std::to_string(last) + " matches (the " +
         seen.difference(run.states[last]) + " differ from the last one's)";
}

TEST(DatabaseCatalogueCrash, NamesCountersCountsAndUniqueValuesAreThoseOfTheLastAcknowledgedWrites) {
  // Every crash point of every run; under the sanitizers every few of them, a different few
  // in each run, and always the points a step's state or a sync's begins at and the last.
  const uint64_t stride = norvane::testing::crash_point_stride("NORVANE_CATALOGUE_CRASH_STRIDE", 8);
  uint64_t phase = 0;
  for (const Workload& workload : workloads()) {
    for (const Variant& variant : kVariants) {
      SCOPED_TRACE(std::string(workload.name) + ", " + variant.name);
      RecordedRun run;
      ASSERT_NO_FATAL_FAILURE(record_run(workload, variant.ending, run));
      const uint64_t events = run.record->events().size();
      ++phase;
      for (uint64_t at = run.ends.front(); at <= events; ++at) {
        const bool step_end = std::find(run.ends.begin(), run.ends.end(), at) != run.ends.end();
        const bool after_sync = at > 0 && run.record->events()[at - 1].kind == DiskRecord::Kind::Sync;
        if (!step_end && !after_sync && at != events && (at + phase) % stride != 0) continue;
        // The steps done before the crash, and the one it may have cut short.
        size_t done = 0;
        while (done + 1 < run.ends.size() && run.ends[done + 1] <= at) ++done;
        const size_t last = done + 1 < run.ends.size() && at > run.ends[done] ? done + 1 : done;
        size_t durable = done;
        while (!run.durable[durable]) --durable;
        struct Image {
          const char* kind;
          DiskRecord::Plan plan;
          size_t first;
        };
        const uint64_t seed = at * 7919 + 13;
        Image images[] = {
            {"kill", {}, done},
            {"power cut keeping what was forced", {}, durable},
            {"power cut keeping some of the rest", {}, durable},
        };
        images[0].plan.fate = [](uint64_t, const DiskRecord::Event&) { return Fate::Keep; };
        images[1].plan.fate = [](uint64_t, const DiskRecord::Event&) { return Fate::Drop; };
        images[2].plan.fate = [seed](uint64_t i, const DiskRecord::Event&) {
          return (seed >> (i % 61)) % 2 == 0 ? Fate::Keep : Fate::Drop;
        };
        for (Image& image : images) {
          // What was forced changes only with a sync: the image is the one checked before.
          const bool forced_only = &image == &images[1];
          if (forced_only && at > run.ends.front() && run.record->events()[at - 1].kind != DiskRecord::Kind::Sync) {
            continue;
          }
          image.plan.crash_at = at;
          testing::TempDir out;
          run.record->build_image(image.plan, out.path());
          const std::string fault = check_image(run, out.path(), image.first, last);
          ASSERT_TRUE(fault.empty()) << image.kind << " at event " << at << " of " << events << ": " << fault;
        }
      }
    }
  }
}

}  // namespace
}  // namespace norvane::storage
