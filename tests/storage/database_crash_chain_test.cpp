// A database lives through more than one crash, and a chain of them must bring back no more
// than one does.
//
// Two kills in a row: the first session registers a unique value and is killed before a
// sync; the next session's open recovers it, a definition is logged, and that session is
// killed too. The third open must still refuse the value.
//
// Random chains: 3 to 5 sessions on one database, each a random mix of tables made (with a
// unique column or without), rules added to tables with records, inserts that repeat values
// of the unique columns, updates, deletes, drops and syncs, sometimes flushed by a small
// memory cap. Each session's file-layer record is cut at a random event, its open included,
// by a kill (every call that returned kept) or a power cut (what was forced kept, of the
// rest a random part, some writes torn), and the next session opens what that leaves.
// After each crash a copy of the files is opened and checked: it holds the state of a
// moment between the last durable one and the crash (records, names, counts, rules,
// unique values; counters no lower), its unique values are exactly those its records hold
// and are refused to new records while the others are accepted, the open rebuilt nothing
// and the integrity check finds the database valid.
// NORVANE_CRASH_CHAIN_SEEDS=N runs N chains of each kind instead of the default.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "database_state.h"
#include "database_test_support.h"
#include "storage/database/database.h"
#include "storage/database/integrity_check.h"
#include "support/crash_history.h"
#include "support/disk_record.h"

namespace norvane::storage {
namespace {

using nlohmann::json;
using norvane::testing::DiskRecord;
using testing::observe;
using testing::own_faults;
using testing::Seen;

constexpr const char* kChainFile = "chain.nvx";

std::string data_file(const char* name) { return std::string(NORVANE_SOURCE_DIR) + "/tests/storage/data/" + name; }

// The database a chain starts from, closed cleanly, and the unique values it already holds.
struct ChainStart {
  const char* name;
  std::string fixture;  // a file checked in, or "" for a database made here
  std::string table;    // the table with the unique column, and the column
  std::string column;
  std::vector<std::string> held;
};

std::vector<std::string> numbered(const std::string& head, const std::string& tail, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(head + std::to_string(i) + tail);
  return out;
}

// A write of the second session, logged as one append of several records.
struct Definition {
  const char* name;
  std::function<bool(Database&)> write;
};

void make_start(const ChainStart& start, const std::string& path) {
  if (!start.fixture.empty()) {
    std::filesystem::copy_file(data_file(start.fixture.c_str()), path);
    return;
  }
  auto db = Database::create(path);
  ASSERT_TRUE(db) << db.error().to_string();
  ASSERT_TRUE((*db)->create_table_with_constraints(start.table, {{start.column, ConstraintKind::unique()}}));
  ASSERT_TRUE((*db)->insert("other", json{{"n", 1}}));
  ASSERT_TRUE((*db)->sync());
}

TEST(DatabaseCrashChain, AValueRegisteredBeforeTwoKillsInARowStaysRegistered) {
  const ChainStart starts[] = {
      {"a database made here", "", "t", "email", {}},
      // Written before the registry had rows of its own: its 20 values sit in the
      // constraints row.
      {"a file with its unique values in the constraints row", "small_database.nvx", "accounts", "email",
       numbered("user", "@example.org", 20)},
  };
  const Definition definitions[] = {
      {"a table made with a unique column",
       [](Database& db) {
         return db.create_table_with_constraints("u", {{"code", ConstraintKind::unique()}}).has_value();
       }},
      {"a plain table made", [](Database& db) { return db.create_table("plain").has_value(); }},
      {"a table dropped", [](Database& db) { return db.drop_table("other").has_value(); }},
  };
  for (const ChainStart& start : starts) {
    for (const Definition& definition : definitions) {
      SCOPED_TRACE(std::string(start.name) + ", then " + definition.name);
      testing::TempDir dir;
      const std::string path = dir.file(kChainFile);
      ASSERT_NO_FATAL_FAILURE(make_start(start, path));
      ASSERT_EQ(testing::run_as_crashing_process([&] {
                  auto db = Database::open(path);
                  if (!db || !(*db)->insert(start.table, json{{start.column, "a@x"}})) return 1;
                  testing::crash_now();
                }),
                0);
      ASSERT_EQ(testing::run_as_crashing_process([&] {
                  auto db = Database::open(path);
                  if (!db || !definition.write(**db)) return 1;
                  testing::crash_now();
                }),
                0);
      auto db = Database::open(path);
      ASSERT_TRUE(db) << db.error().to_string();
      std::vector<std::string> held = start.held;
      held.push_back("a@x");
      for (const auto& value : held) {
        EXPECT_FALSE((*db)->insert(start.table, json{{start.column, value}})) << value << " accepted twice";
      }
      EXPECT_EQ((*db)->count(start.table).value_or(0), held.size());
      const IntegrityReport integrity = check_integrity(**db);
      EXPECT_TRUE(integrity.valid()) << (integrity.issues.empty() ? "" : integrity.issues.front());
    }
  }
}

constexpr const char* kChainTables[] = {"t0", "t1", "t2", "t3"};
constexpr const char* kColumn = "k";
// Few values, so that inserts and updates often repeat one a record holds.
constexpr int kValues = 6;

std::string value(uint64_t i) { return std::string("v").append(std::to_string(i)); }

// One session's record: the state it starts from (0), after its open (1) and after each call,
// where each ended in the record, and whether it was durable then.
struct Session {
  std::unique_ptr<DiskRecord> record;
  std::vector<Seen> states;
  std::vector<uint64_t> ends;
  std::vector<bool> durable;
};

// One random call on the database; true when it was a sync that succeeded.
bool random_call(Database& db, std::mt19937_64& rng, uint64_t& seq) {
  const std::string table = kChainTables[rng() % std::size(kChainTables)];
  auto live_ids = [&] {
    std::vector<std::string> ids;
    if (auto rows = db.scan_table(table)) {
      for (auto& row : *rows) ids.push_back(row.first);
    }
    return ids;
  };
  const auto pick = rng() % 100;
  const json doc = {{kColumn, value(rng() % kValues)}, {"n", ++seq}};
  if (pick < 8) {
    // A table made with its rule, or a rule added to a table (refused while its records
    // repeat a value).
    (void)db.create_table_with_constraints(table, {{kColumn, ConstraintKind::unique()}});
  } else if (pick < 12) {
    (void)db.create_table(table);
  } else if (pick < 55) {
    (void)db.insert(table, doc);  // refused when the value is held
  } else if (const auto ids = live_ids(); pick < 72 && !ids.empty()) {
    const json change = rng() % 2 == 0 ? json{{kColumn, doc[kColumn]}} : json{{"n", seq}};
    (void)db.update(table, ids[rng() % ids.size()], change);
  } else if (pick < 87 && !ids.empty()) {
    (void)db.remove(table, ids[rng() % ids.size()]);
  } else if (pick < 93) {
    (void)db.drop_table(table);
  } else {
    return db.sync().has_value();
  }
  return false;
}

void run_session(const std::filesystem::path& folder, const Seen& start, std::mt19937_64& rng, uint64_t& seq,
                 Session& session) {
  session.states = {start};
  session.ends = {0};
  session.durable = {true};
  session.record = std::make_unique<DiskRecord>(folder);
  auto opened = Database::open((folder / kChainFile).string());
  ASSERT_TRUE(opened) << opened.error().to_string();
  std::unique_ptr<Database> db = std::move(*opened);
  auto done = [&](bool durable) {
    session.states.push_back(observe(*db));
    session.ends.push_back(session.record->events().size());
    session.durable.push_back(durable);
  };
  done(true);
  ASSERT_TRUE(session.states.back().matches(start)) << "the open shows " << session.states.back().difference(start);
  db->set_sync_mode(2);  // explicit syncs only
  // Each call is one write: an insert into a table not yet made makes it with its record,
  // not by a write of its own before it (which a crash between the two would leave).
  db->set_auto_create_tables(false);
  if (rng() % 3 == 0) db->set_dirty_page_cap(2 * 4096);
  const int calls = 10 + static_cast<int>(rng() % 20);
  for (int i = 0; i < calls; ++i) {
    const bool synced = random_call(*db, rng, seq);
    ASSERT_FALSE(db->write_failure()) << db->write_failure()->to_string();
    done(synced);
  }
  db.reset();  // the close syncs
  session.states.push_back(session.states.back());
  session.ends.push_back(session.record->events().size());
  session.durable.push_back(true);
  session.record->stop();
}

// Opens a copy of the image in `folder` and checks it, given the states it may show from
// `first` to `last`; the one it shows goes to `shown`.
std::string check_image(const std::filesystem::path& folder, const Session& session, size_t first, size_t last,
                        Seen& shown) {
  testing::TempDir copy;
  for (const auto& [name, bytes] : testing::folder_files(folder)) testing::write_file(copy.file(name), bytes);
  auto db = Database::open(copy.file(kChainFile));
  if (!db) return "open failed: " + db.error().to_string();
  if ((*db)->repair_at_open() && (*db)->repair_at_open()->rebuilt) return "the open rebuilt the tree";
  const Seen seen = observe(**db);
  if (auto faults = own_faults(**db, seen); !faults.empty()) return faults.front();
  std::optional<size_t> match;
  for (size_t i = last + 1; i-- > first && !match;) {
    if (seen.matches(session.states[i])) match = i;
  }
  if (!match) {
    return "no state from " + std::to_string(first) + " to " + std::to_string(last) + " matches (the " +
           seen.difference(session.states[last]) + " differ from the last one's)";
  }
  shown = session.states[*match];
  const IntegrityReport integrity = check_integrity(**db);
  if (!integrity.valid()) return "integrity: " + integrity.issues.front();
  // Each value of each unique column is refused exactly when a record holds it.
  for (const auto& [rule, registered] : seen.unique_values) {
    const std::string table = rule.substr(0, rule.find('.'));
    for (uint64_t v = 0; v < kValues; ++v) {
      const bool accepted = (*db)->insert(table, json{{kColumn, value(v)}}).has_value();
      if (accepted == registered.contains(value(v))) {
        return value(v) + (accepted ? " accepted twice in " : " refused, held by no record, in ") + table;
      }
    }
  }
  return {};
}

// A crash at a random event of the session: the folder it leaves in `out`, and the states
// the image may show.
struct Crash {
  uint64_t at = 0;
  size_t first = 0;
  size_t last = 0;
};

Crash crash(const Session& session, bool power_cut, std::mt19937_64& rng, const std::filesystem::path& out) {
  Crash c;
  c.at = rng() % (session.record->events().size() + 1);
  size_t done = 0;
  while (done + 1 < session.ends.size() && session.ends[done + 1] <= c.at) ++done;
  c.last = done + 1 < session.ends.size() && c.at > session.ends[done] ? done + 1 : done;
  c.first = done;
  if (!power_cut) {
    session.record->build_kill_image(c.at, out);
    return c;
  }
  while (!session.durable[c.first]) --c.first;
  DiskRecord::Plan plan;
  plan.crash_at = c.at;
  plan.fate = norvane::testing::random_subset(rng, session.record->pending_at(c.at), rng() % 2 == 0);
  plan.sector_kept = norvane::testing::random_tear(rng);
  plan.lose_unsynced_names = rng() % 4 == 0;
  session.record->build_image(plan, out);
  return c;
}

void run_chain(uint64_t seed, bool power_cut) {
  std::mt19937_64 rng(seed);
  auto folder = std::make_unique<testing::TempDir>();
  ASSERT_TRUE(Database::create(folder->file(kChainFile)));
  Seen state;  // of an empty database
  uint64_t seq = 0;
  const int sessions = 3 + static_cast<int>(rng() % 3);
  for (int s = 0; s < sessions; ++s) {
    SCOPED_TRACE("session " + std::to_string(s + 1) + " of " + std::to_string(sessions));
    Session session;
    ASSERT_NO_FATAL_FAILURE(run_session(folder->path(), state, rng, seq, session));
    auto image = std::make_unique<testing::TempDir>();
    const Crash c = crash(session, power_cut, rng, image->path());
    const std::string fault = check_image(image->path(), session, c.first, c.last, state);
    ASSERT_EQ(fault, "") << (power_cut ? "power cut" : "kill") << " at event " << c.at << " of "
                         << session.record->events().size();
    folder = std::move(image);
  }
}

TEST(DatabaseCrashChain, SessionsEachEndedByACrashKeepEveryAcknowledgedWrite) {
  const uint64_t chains = norvane::testing::scaled_count("NORVANE_CRASH_CHAIN_SEEDS", 8, 2);
  for (uint64_t seed = 1; seed <= chains; ++seed) {
    for (const bool power_cut : {false, true}) {
      SCOPED_TRACE((power_cut ? "power cuts, seed " : "kills, seed ") + std::to_string(seed));
      EXPECT_NO_FATAL_FAILURE(run_chain(seed * 7919 + (power_cut ? 1 : 0), power_cut));
    }
  }
}

}  // namespace
}  // namespace norvane::storage
