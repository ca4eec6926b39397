// Power cuts at every point of a recorded workload: crash images are built from the file
// layer's writes and syncs (kept, dropped, torn at 512 bytes, names lost, a crash during
// the write-back of the double-write copy), and each is opened and checked as a user would:
// it opens, verifies, holds every record acknowledged by the last completed sync with its
// value, keeps deletes deleted, and its search agrees with its table; the open's check of
// the tree rebuilds nothing (the copy's write-back leaves the pages of one flush). A hole in
// the unforced tail of the log is cut by the open and announced (counted here); it is no
// issue of the integrity check. The database has many tables (its catalogue rows take
// overflow chains) and a table with a unique column, written beside the main one: every
// table is there with its count, an email a record holds is refused to a new record and
// one no record holds is accepted, and the next id of a table passes every id it holds.
// Every third item is longer than 2 KB, its value in an overflow chain: its updates and
// deletes free chains that later writes take again, and the integrity check of every image
// finds no page both free and in use. The workload ends with a big flush and small ones
// after it, which cut the double-write file back.
// NORVANE_POWER_CUT_IMAGES=N runs N images instead of the default.
//
// A second trial takes the images' double-write copy away (deleted, cut in half, or another
// database's put in its place): each image then opens with nothing promised lost, or is
// refused with the error naming the copy. NORVANE_POWER_CUT_COPY_IMAGES=N runs N images.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "norvane_db.h"
#include "storage/database/database.h"
#include "support/crash_history.h"
#include "support/disk_record.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/events.h"

namespace norvane::storage {
namespace {

using testing::DiskRecord;
using Fate = DiskRecord::Fate;

constexpr const char* kTable = "items";
constexpr const char* kUsers = "users";
constexpr const char* kDbName = "power.nvx";
// Enough tables that the catalogue rows take overflow chains; some get records.
constexpr int kQuietTables = 150;

// A word the tokenizer and stemmer leave alone and no other record holds.
std::string word(char lead, uint64_t n) {
  std::string out = {'q', lead};
  do {
    out.push_back("bcdfghjkmn"[n % 10]);
    n /= 10;
  } while (n != 0);
  out.push_back('x');
  return out;
}
std::string record_id(uint64_t n) { return std::string(kTable) + "_" + std::to_string(n); }
std::string quiet_table(uint64_t i) { return "quiet_" + std::to_string(i); }
std::string email(uint64_t k) { return std::string("e").append(std::to_string(k)).append("@x"); }
std::string email_document(uint64_t k) { return nlohmann::json{{"email", email(k)}}.dump(); }
uint64_t version_key(uint64_t n, uint64_t v) { return n * 1000 + v; }

// A record's state: its version, or nullopt when absent or deleted.
using State = std::optional<uint64_t>;

// A record of any table: (table, id).
using Key = std::pair<std::string, std::string>;

// The workload and what was acknowledged when. An item's state is its version, a user's the
// number of its email, a record of a quiet table's 0.
struct Workload {
  testing::TempDir dir;
  std::unique_ptr<DiskRecord> record;
  uint64_t records = 0;  // items 1..records were inserted
  uint64_t emails = 0;   // emails 1..emails were given out
  testing::CrashHistory<Key, State> history;
  uint64_t first_crash = 0;
  int64_t created_at = 0;
};

Key item(uint64_t n) { return {kTable, record_id(n)}; }

nlohmann::json document(uint64_t n, uint64_t v) {
  // Numbers are not indexed: they make the records large enough for a deep tree, and every
  // third one long enough for an overflow chain of one or two pages.
  const size_t pad = n % 3 != 0 ? 120 : n % 2 == 0 ? 1500 : 700;
  return {{"n", n}, {"v", v}, {"text", word('k', n) + " " + word('v', version_key(n, v))},
          {"pad", std::vector<uint64_t>(pad, n * 7 + v)}};
}

// Beside the items: a user (inserted, given a new email, deleted) or a quiet record, written
// by the workload's operation `op` at event `at`.
void user_or_quiet_write(Workload& wl, Database& d, std::mt19937_64& rng, std::vector<std::string>& users, int op,
                         uint64_t at) {
  const auto which = rng() % 8;
  if (which < 3 || users.size() < 5) {
    const uint64_t k = ++wl.emails;
    auto id = d.insert(kUsers, {{"email", email(k)}});
    EXPECT_TRUE(id.has_value());
    users.push_back(*id);
    wl.history.wrote({kUsers, *id}, k, at);
  } else if (which < 5) {
    const std::string& id = users[rng() % users.size()];
    const uint64_t k = ++wl.emails;
    EXPECT_TRUE(d.update(kUsers, id, {{"email", email(k)}}).value_or(false));
    wl.history.wrote({kUsers, id}, k, at);
  } else if (which < 7) {
    const size_t i = rng() % users.size();
    const std::string id = users[i];
    users.erase(users.begin() + static_cast<std::ptrdiff_t>(i));
    EXPECT_TRUE(d.remove(kUsers, id).value_or(false));
    wl.history.wrote({kUsers, id}, std::nullopt, at);
  } else {
    const std::string table = quiet_table(rng() % kQuietTables);
    auto id = d.insert(table, {{"n", op}});
    EXPECT_TRUE(id.has_value());
    wl.history.wrote({table, *id}, 0, at);
  }
}

// A big flush (every live item rewritten) and small ones after it, which give back the big
// one's room in the double-write file.
void big_flush_then_small_ones(Workload& wl, Database& d, std::mt19937_64& rng, const std::vector<uint64_t>& live,
                               std::map<uint64_t, uint64_t>& versions, const std::function<void()>& synced) {
  const auto rewrite = [&](uint64_t n) {
    const uint64_t at = wl.record->events().size();
    const uint64_t v = ++versions[n];
    EXPECT_TRUE(d.update(kTable, record_id(n), document(n, v)).value_or(false));
    wl.history.wrote(item(n), v, at);
  };
  for (uint64_t n : live) rewrite(n);
  EXPECT_TRUE(d.sync());
  synced();
  for (int small = 0; small < 4; ++small) {
    rewrite(live[rng() % live.size()]);
    EXPECT_TRUE(d.sync());
    synced();
  }
  const auto& recorded = wl.record->events();
  EXPECT_TRUE(std::any_of(recorded.begin(), recorded.end(), [](const DiskRecord::Event& e) {
    return e.kind == DiskRecord::Kind::Resize && e.file == std::string(kDbName) + ".dwb";
  })) << "no flush gave back room of the double-write file";
}

const Workload& workload() {
  static Workload* w = [] {
    auto* wl = new Workload;
    wl->record = std::make_unique<DiskRecord>(wl->dir.path());
    std::mt19937_64 rng(2026);
    auto db = Database::create(wl->dir.file(kDbName));
    EXPECT_TRUE(db.has_value());
    if (!db) return wl;
    Database& d = **db;
    wl->created_at = d.header().created_at;
    d.set_sync_mode(2);                  // explicit syncs only
    d.set_dirty_page_cap(192 * 4096);    // memory-cap flushes between the syncs
    EXPECT_TRUE(d.create_table(kTable));
    for (int i = 0; i < kQuietTables; ++i) EXPECT_TRUE(d.create_table(quiet_table(i)));
    EXPECT_TRUE(d.create_table_with_constraints(kUsers, {{"email", ConstraintKind::unique()}}));
    auto synced = [&] {
      wl->record->mark(wl->history.completed_count());
      wl->history.completed(wl->record->events().size());
    };
    EXPECT_TRUE(d.sync());
    synced();
    wl->first_crash = wl->record->events().size();
    std::vector<uint64_t> live;
    std::map<uint64_t, uint64_t> versions;  // per live item: its version
    std::vector<std::string> users;         // live user ids
    for (int op = 0; op < 2400; ++op) {
      const uint64_t at = wl->record->events().size();
      const auto pick = rng() % 10;
      if (op % 4 == 3) {
        user_or_quiet_write(*wl, d, rng, users, op, at);
      } else if (pick < 7 || live.size() < 20) {
        const uint64_t n = ++wl->records;
        auto id = d.insert(kTable, document(n, 0));
        EXPECT_TRUE(id.has_value());
        EXPECT_EQ(*id, record_id(n));
        wl->history.wrote(item(n), 0, at);
        live.push_back(n);
      } else if (pick < 9) {
        const uint64_t n = live[rng() % live.size()];
        const uint64_t v = ++versions[n];
        EXPECT_TRUE(d.update(kTable, record_id(n), document(n, v)).value_or(false));
        wl->history.wrote(item(n), v, at);
      } else {
        const size_t i = rng() % live.size();
        const uint64_t n = live[i];
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        EXPECT_TRUE(d.remove(kTable, record_id(n)).value_or(false));
        wl->history.wrote(item(n), std::nullopt, at);
      }
      if (op % 400 == 399) {
        EXPECT_TRUE(d.sync());
        synced();
      }
    }
    big_flush_then_small_ones(*wl, d, rng, live, versions, synced);
    // Enough records that the tree has split an internal node.
    EXPECT_GE(d.tree().height(), 3u);
    // The flushes stored a free set: the images hold pages freed, and taken again.
    auto free_rows = d.tree().scan_live_keys(d.file(), "_sys_metadata:__free_pages:");
    EXPECT_TRUE(free_rows.has_value() && !free_rows->empty());
    db->reset();  // the close syncs
    synced();
    wl->record->stop();
    return wl;
  }();
  return *w;
}

struct Handle {
  NorvaneHandle* h = nullptr;
  ~Handle() {
    if (h != nullptr) norvane_close(h);
  }
};

std::string take(char* text) {
  std::string out = text != nullptr ? text : "";
  if (text != nullptr) norvane_free_string(text);
  return out;
}

// The users and the quiet tables of an image: each record in a state it may show, every
// table there with its count, the unique emails exactly those the users hold, and ids that
// go on past every id a table holds.
void check_other_tables(const Workload& w, NorvaneHandle* h, uint64_t at, std::vector<std::string>& faults) {
  std::map<std::string, int32_t> present;
  std::map<std::string, uint64_t> highest;
  std::set<uint64_t> held;  // email numbers the users hold
  for (const auto& [key, history] : w.history.writes()) {
    const auto& [table, id] = key;
    if (table == kTable) continue;
    const std::string text = take(norvane_get(h, table.c_str(), id.c_str()));
    State got;
    if (!text.empty()) {
      ++present[table];
      highest[table] = std::max<uint64_t>(highest[table], std::stoull(id.substr(id.rfind('_') + 1)));
      got = 0;
      if (table == kUsers) {
        const auto record = nlohmann::json::parse(text, nullptr, false);
        const std::string e = record.is_discarded() ? "" : record.value("email", "");
        got = e.size() > 3 ? std::stoull(e.substr(1, e.size() - 3)) : 999999;
        held.insert(*got);
      }
    }
    if (!w.history.allowed(key, at).contains(got)) {
      faults.push_back(id + " shows a state it may not show after the last acknowledged sync");
      return;
    }
  }
  for (int i = 0; i < kQuietTables; ++i) {
    if (norvane_table_exists(h, quiet_table(i).c_str()) != 1) faults.push_back(quiet_table(i) + " is gone");
  }
  for (const auto& [table, n] : present) {
    if (norvane_count(h, table.c_str()) != n) faults.push_back(table + " counts wrong");
  }
  if (!faults.empty()) return;
  // Writes: first the refusals, then the emails no user holds, then one record more per table.
  for (uint64_t k : held) {
    if (char* id = norvane_insert(h, kUsers, email_document(k).c_str())) {
      norvane_free_string(id);
      faults.push_back(email(k) + " accepted twice");
      return;
    }
  }
  for (uint64_t k = 1; k <= w.emails; ++k) {
    if (held.contains(k)) continue;
    const std::string id = take(norvane_insert(h, kUsers, email_document(k).c_str()));
    if (id.empty()) faults.push_back(email(k) + ", held by no user, is refused: " + norvane_last_error());
    if (!faults.empty()) return;
  }
  for (const auto& [table, top] : highest) {
    const std::string id = take(norvane_insert(h, table.c_str(), "{}"));
    if (id.empty() || std::stoull(id.substr(id.rfind('_') + 1)) <= top) {
      faults.push_back(table + " hands out " + id + " after holding number " + std::to_string(top));
    }
  }
}

// How an image came out: what is wrong with it (empty when nothing is), or that its open
// was refused with the error naming its double-write copy.
struct ImageCheck {
  std::vector<std::string> faults;
  bool refused_naming_the_copy = false;
};

// Opens the image and checks it. `copy_refusal_allowed`: a refusal naming the copy is a
// right answer (the image's copy was taken away). `cuts` counts the log cuts the open
// announced.
ImageCheck check_image(const Workload& w, const std::filesystem::path& folder, uint64_t at, bool log_hole_possible,
                       uint64_t& cuts, bool copy_refusal_allowed = false) {
  ImageCheck out;
  std::vector<std::string>& faults = out.faults;
  const std::string path = (folder / kDbName).string();
  auto watchdog = [&](const char* when) {
    const auto report = nlohmann::json::parse(take(norvane_watchdog(path.c_str())), nullptr, false);
    if (report.is_discarded() || report.value("integrity_status", "") != "valid") {
      faults.push_back(std::string("watchdog ") + when + ": " + report.dump());
    }
  };
  watchdog("before the open");
  {
    // The open's check of the tree announces a rebuild: after a crash it must find none.
    // Nor may the stored free set need finding again by a walk: the flush that stored it
    // is whole or not there. A hole in the log is cut by the open and announced.
    std::vector<std::string> rebuilt;
    uint64_t cut = 0;
    Handle db;
    {
      util::ScopedEventReceiver receiver([&](const util::Event& e) {
        if (e.message.starts_with("Rebuilt the internal levels") || e.message.starts_with("The free-page rows")) {
          rebuilt.emplace_back(e.message);
        }
        if (e.level == util::EventLevel::Warn && e.message.starts_with("WAL replay stopped")) ++cut;
      });
      db.h = norvane_open(path.c_str());
    }
    if (db.h == nullptr) {
      const auto details = nlohmann::json::parse(norvane_last_error_json(), nullptr, false);
      const std::string context = details.is_discarded() ? "" : details.value("context", "");
      if (copy_refusal_allowed && details.value("code", "") == "NVX-IO-003" && context.starts_with("Double-write file")) {
        out.refused_naming_the_copy = true;
        return out;
      }
      const char* error = norvane_last_error();
      faults.push_back(std::string("open failed: ") + (error != nullptr ? error : "") + " (" + context + ")");
      return out;
    }
    for (const auto& message : rebuilt) faults.push_back("the open rebuilt: " + message);
    cuts += cut;
    // Only an image that kept some unforced log writes and lost earlier ones has a hole.
    if (cut != 0 && !log_hole_possible) faults.push_back("the open cut the log of an image without a hole in it");
    const auto integrity = nlohmann::json::parse(take(norvane_verify_integrity(db.h)), nullptr, false);
    if (integrity.is_discarded() || !integrity.value("valid", false)) {
      faults.push_back("integrity: " + integrity.dump());
    }
    int32_t present = 0;
    for (uint64_t n = 1; n <= w.records && faults.size() < 5; ++n) {
      const auto ok = w.history.allowed(item(n), at);
      State got;
      const std::string text = take(norvane_get(db.h, kTable, record_id(n).c_str()));
      if (!text.empty()) {
        const auto record = nlohmann::json::parse(text, nullptr, false);
        got = record.is_discarded() ? 999999 : record.value("v", uint64_t{999999});
        ++present;
      }
      if (!ok.contains(got)) {
        faults.push_back(record_id(n) + " shows " + (got ? "version " + std::to_string(*got) : "nothing") +
                         ", not one it may show after the last acknowledged sync");
        continue;
      }
      // Search agrees with the table: the record's own word finds it exactly when it
      // is there, and so does the word of the version it shows.
      const std::string key = std::string(kTable) + ":" + record_id(n);
      auto finds = [&](const std::string& query) {
        const auto hits = nlohmann::json::parse(take(norvane_search(db.h, nullptr, query.c_str())), nullptr, false);
        return hits.is_array() && std::find(hits.begin(), hits.end(), key) != hits.end();
      };
      if (finds(word('k', n)) != got.has_value()) {
        faults.push_back("search for " + record_id(n) + "'s word disagrees with the table");
      } else if (got && !finds(word('v', version_key(n, *got)))) {
        faults.push_back("search misses the word of " + record_id(n) + "'s version " + std::to_string(*got));
      }
    }
    if (faults.empty() && norvane_count(db.h, kTable) != present) {
      faults.push_back("count " + std::to_string(norvane_count(db.h, kTable)) + " but " + std::to_string(present) +
                       " records read");
    }
    if (faults.empty()) check_other_tables(w, db.h, at, faults);
  }
  watchdog("after the close");
  return out;
}

// How a power cut treats the writes not yet durable.
enum class Cut { ForcedOnly, Everything, RandomSubset, LaterSubsetTorn, TornInPlacePage, NamesLost, CrashDuringRestore };

struct ImageKind {
  const char* name;
  Cut cut;
  bool log_hole_possible;  // some unforced log writes kept while earlier ones were lost
};

constexpr ImageKind kKinds[] = {
    {"only what was forced", Cut::ForcedOnly, false},
    {"every write", Cut::Everything, false},
    {"a random subset of the writes", Cut::RandomSubset, true},
    {"a random subset of the later writes, one to three torn", Cut::LaterSubsetTorn, true},
    {"an in-place page write torn", Cut::TornInPlacePage, false},
    {"names not yet synced into their folder lost", Cut::NamesLost, false},
    {"a crash while the copy is written back", Cut::CrashDuringRestore, false},
};

// Writes to the page file that overwrite a page written earlier in the record.
std::vector<uint64_t> in_place_writes(const DiskRecord& record, uint64_t from) {
  std::vector<uint64_t> out;
  std::set<uint64_t> written;
  const auto& events = record.events();
  for (uint64_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.kind != DiskRecord::Kind::Write || e.file != kDbName || e.offset == 0) continue;
    if (!written.insert(e.offset).second && i >= from) out.push_back(i);
  }
  return out;
}

TEST(PowerCut, EveryImageOpensWhole) {
  const Workload& w = workload();
  ASSERT_GT(w.history.completed_count(), 3u);
  const auto& events = w.record->events();
  const auto torn_candidates = in_place_writes(*w.record, w.first_crash);
  ASSERT_FALSE(torn_candidates.empty());
  const uint64_t count = testing::crash_image_count("NORVANE_POWER_CUT_IMAGES", 119);
  std::map<std::string, int> failed;
  uint64_t cuts = 0;
  for (uint64_t image = 0; image < count; ++image) {
    const ImageKind& kind = kKinds[image % std::size(kKinds)];
    std::mt19937_64 rng(image * 7919 + 17);
    testing::TempDir out;
    DiskRecord::Plan plan;
    plan.crash_at = w.first_crash + rng() % (events.size() - w.first_crash + 1);
    plan.sector_kept = testing::random_tear(rng);
    switch (kind.cut) {
      case Cut::ForcedOnly:
        plan.fate = [](uint64_t, const DiskRecord::Event&) { return Fate::Drop; };
        break;
      case Cut::Everything:
        plan.fate = [](uint64_t, const DiskRecord::Event&) { return Fate::Keep; };
        break;
      case Cut::NamesLost:
        plan.fate = [](uint64_t, const DiskRecord::Event&) { return Fate::Keep; };
        plan.lose_unsynced_names = true;
        break;
      case Cut::RandomSubset:
      case Cut::LaterSubsetTorn:
        plan.fate = testing::random_subset(rng, w.record->pending_at(plan.crash_at), kind.cut == Cut::LaterSubsetTorn);
        break;
      case Cut::TornInPlacePage:
      case Cut::CrashDuringRestore: {
        const uint64_t at = torn_candidates[rng() % torn_candidates.size()];
        plan.crash_at = at + 1;
        const auto* target = &events[at];
        plan.fate = [target](uint64_t, const DiskRecord::Event& e) { return &e == target ? Fate::Tear : Fate::Keep; };
        break;
      }
    }
    w.record->build_image(plan, out.path());
    std::filesystem::path checked = out.path();
    testing::TempDir second;
    if (kind.cut == Cut::CrashDuringRestore) {
      // The open that writes the copy back is itself cut off, at a random point of what it
      // writes; the next open must write it back again.
      DiskRecord reopen(out.path());
      {
        Handle db{norvane_open((out.path() / kDbName).string().c_str())};
      }
      reopen.stop();
      DiskRecord::Plan again;
      // Up to the page file's first sync: the write-back's own.
      uint64_t restore_end = 0;
      while (restore_end < reopen.events().size() && !(reopen.events()[restore_end].kind == DiskRecord::Kind::Sync &&
                                                        reopen.events()[restore_end].file == kDbName)) {
        ++restore_end;
      }
      again.crash_at = rng() % (restore_end + 1);
      again.sector_kept = testing::random_tear(rng);
      const uint64_t seed = rng();
      again.fate = [seed](uint64_t i, const DiskRecord::Event&) {
        const auto r = std::mt19937_64(seed + i)() % 3;
        return r == 0 ? Fate::Keep : (r == 1 ? Fate::Drop : Fate::Tear);
      };
      reopen.build_image(again, second.path());
      checked = second.path();
    }
    const auto faults = check_image(w, checked, plan.crash_at, kind.log_hole_possible, cuts).faults;
    if (!faults.empty()) {
      ++failed[kind.name];
      ADD_FAILURE() << "image " << image << " (" << kind.name << ", crash at event " << plan.crash_at << " of "
                    << events.size() << "): " << faults.front() << (faults.size() > 1 ? " (and more)" : "");
    }
  }
  for (const auto& [name, n] : failed) ADD_FAILURE() << n << " image(s) of kind '" << name << "' failed";
  ::testing::Test::RecordProperty("log_cuts", std::to_string(cuts));
  std::printf("%llu of %llu images had a hole in the log that the open cut and announced\n",
              static_cast<unsigned long long>(cuts), static_cast<unsigned long long>(count));
}

// Another database's double-write file, as it stands after a sync that rewrote pages in
// place: made a second or more after the workload's, so its owner differs.
const std::string& foreign_copy(const Workload& w) {
  static const std::string* bytes = [&w] {
    while (util::unix_seconds() == w.created_at) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    testing::TempDir dir;
    std::string copy;
    auto db = Database::create(dir.file(kDbName));
    EXPECT_TRUE(db.has_value());
    if (db) {
      for (uint64_t n = 1; n <= 300; ++n) EXPECT_TRUE((*db)->insert(kTable, document(n, 0)).has_value());
      EXPECT_TRUE((*db)->sync());
      for (uint64_t n = 1; n <= 300; n += 3) EXPECT_TRUE((*db)->update(kTable, record_id(n), document(n, 1)).has_value());
      EXPECT_TRUE((*db)->sync());
      std::ifstream in(dir.file(kDbName) + ".dwb", std::ios::binary);
      copy.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return new std::string(std::move(copy));
  }();
  return *bytes;
}

TEST(PowerCut, ImagesWithoutTheirOwnCopyOpenWholeOrAreRefusedNamingIt) {
  const Workload& w = workload();
  const auto& events = w.record->events();
  ASSERT_FALSE(foreign_copy(w).empty());
  enum class Copy { Deleted, Halved, Foreign };
  const char* const names[] = {"copy deleted", "copy cut in half", "another database's copy"};
  std::map<std::string, std::pair<int, int>> outcome;  // per kind: opened, refused
  for (uint64_t image = 0; image < testing::crash_image_count("NORVANE_POWER_CUT_COPY_IMAGES", 30); ++image) {
    const auto copy = static_cast<Copy>(image % 3);
    std::mt19937_64 rng(image * 104729 + 5);
    testing::TempDir out;
    DiskRecord::Plan plan;
    plan.crash_at = w.first_crash + rng() % (events.size() - w.first_crash + 1);
    plan.sector_kept = testing::random_tear(rng);
    const uint64_t pending = w.record->pending_at(plan.crash_at);
    const uint64_t seed = rng();
    const uint64_t torn = pending > 0 ? rng() % pending : UINT64_MAX;
    plan.fate = [seed, torn](uint64_t i, const DiskRecord::Event&) {
      if (i == torn) return Fate::Tear;
      return std::mt19937_64(seed + i)() % 2 == 0 ? Fate::Keep : Fate::Drop;
    };
    w.record->build_image(plan, out.path());
    const std::filesystem::path dwb = out.path() / (std::string(kDbName) + ".dwb");
    switch (copy) {
      case Copy::Deleted:
        std::filesystem::remove(dwb);
        break;
      case Copy::Halved:
        std::filesystem::resize_file(dwb, std::filesystem::file_size(dwb) / 2);
        break;
      case Copy::Foreign: {
        std::ofstream replaced(dwb, std::ios::binary | std::ios::trunc);
        replaced.write(foreign_copy(w).data(), static_cast<std::streamsize>(foreign_copy(w).size()));
        break;
      }
    }
    uint64_t cuts = 0;
    const auto checked = check_image(w, out.path(), plan.crash_at, /*log_hole_possible=*/true, cuts,
                                     /*copy_refusal_allowed=*/true);
    auto& [opened, refused] = outcome[names[image % 3]];
    ++(checked.refused_naming_the_copy ? refused : opened);
    if (!checked.faults.empty()) {
      ADD_FAILURE() << "image " << image << " (" << names[image % 3] << ", crash at event " << plan.crash_at << " of "
                    << events.size() << "): " << checked.faults.front()
                    << (checked.faults.size() > 1 ? " (and more)" : "");
    }
  }
  for (const auto& [name, counts] : outcome) {
    std::cout << name << ": " << counts.first << " opened whole, " << counts.second << " refused naming the copy\n";
  }
}

}  // namespace
}  // namespace norvane::storage
