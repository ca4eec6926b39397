// Power cuts at every point of a recorded workload over the four model stores, through the
// C interface: graph nodes and edges (some nodes deleted), vectors in two indexes with ids
// given again (replaced) and generated, one index dropped and made again, time-series
// points with a batch that fills, one series dropped and made again, topic messages, one
// topic dropped and made again, syncs and closes. Crash images are built from the file
// layer's writes, renames and syncs (kept as a kill leaves them, dropped, torn at 512
// bytes, names lost in any folder whose last sync came before them), and each is opened as
// a user would: it opens, every change acknowledged before the last completed sync or
// close is there, nothing that was never written appears, a topic, series or index shows
// one life of its name only, no file is left over, and the next node, edge, vector id and
// offset are new.
// NORVANE_STORE_POWER_CUT_IMAGES=N runs N images instead of the default, and
// NORVANE_STORE_POWER_CUT_SEED=S draws other crash points and plans.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ffi/db_handle.h"
#include "graph/graph_store.h"
#include "norvane_db.h"
#include "support/crash_history.h"
#include "support/disk_record.h"
#include "support/store_items.h"
#include "support/temp_dir.h"
#include "streaming/stream_store.h"
#include "vector/vector_store.h"

namespace norvane::ffi {
namespace {

using testing::DiskRecord;
using testing::vector_text;
using Fate = DiskRecord::Fate;
using State = std::optional<std::string>;  // an item's state, nullopt when absent

constexpr const char* kDbName = "stores.nvx";
constexpr uint32_t kDim = 4;

std::string take(char* text) {
  std::string out = text != nullptr ? text : "";
  if (text != nullptr) norvane_free_string(text);
  return out;
}

// The states of every item the workload touched: keys name the item ("node:node_3",
// "vec:va:va-1-7", "pt:s1:812", "msg:t2:1:4", "topic:t2" ...), states are texts.
struct Workload {
  testing::TempDir dir;
  std::unique_ptr<DiskRecord> record;
  testing::CrashHistory<std::string, State> history;
  std::set<std::string> names;  // of indexes, series and topics, for the file check
  uint64_t first_crash = 0;
};

// Runs the workload on the C interface and notes what each call acknowledged.
class Driver {
 public:
  explicit Driver(Workload& w) : w_(w), rng_(4242) {}

  void run() {
    open();
    completed();  // nothing acknowledged yet
    w_.first_crash = at();
    for (int round = 0; round < 4; ++round) {
      graph_round(round);
      vector_round(round);
      series_round(round);
      topic_round(round);
      (void)take(norvane_list_topics(h_));  // clears the last error: a sync or close leaves it
      if (round == 1 || round == 3) {
        norvane_close(h_);
        h_ = nullptr;
        expect_no_error("close");
        completed();
        if (round == 1) open();
      } else {
        norvane_sync(h_);
        expect_no_error("sync");
        completed();
      }
    }
  }

 private:
  uint64_t at() const { return w_.record->events().size(); }
  void set(const std::string& key, State state, uint64_t when) {
    w_.history.wrote(key, std::move(state), when);
  }
  void completed() {
    w_.record->mark(w_.history.completed_count());
    w_.history.completed(at());
  }
  void open() {
    h_ = norvane_open(w_.dir.file(kDbName).c_str());
    ASSERT_NE(h_, nullptr) << norvane_last_error();
  }
  void expect_no_error(const char* what) {
    const char* error = norvane_last_error();
    EXPECT_EQ(error, nullptr) << what << ": " << error;
  }

  void graph_round(int round) {
    for (int i = 0; i < 30; ++i) {
      const nlohmann::json props = {{"n", ++sequence_}, {"r", round}};
      const std::string type = std::string("T") += std::to_string(sequence_ % 3);
      const uint64_t when = at();
      const std::string id = take(norvane_create_node(h_, type.c_str(), props.dump().c_str()));
      ASSERT_FALSE(id.empty()) << norvane_last_error();
      set("node:" + id, type + "|" + props.dump(), when);
      nodes_.push_back(id);
    }
    for (int i = 0; i < 30; ++i) {
      const std::string& from = nodes_[rng_() % nodes_.size()];
      const std::string& to = nodes_[rng_() % nodes_.size()];
      const nlohmann::json props = {{"w", ++sequence_}};
      const uint64_t when = at();
      const std::string id = take(norvane_create_edge(h_, "E", from.c_str(), to.c_str(), props.dump().c_str()));
      ASSERT_FALSE(id.empty()) << norvane_last_error();
      set("edge:" + id, "E|" + from + "|" + to + "|" + props.dump(), when);
      edges_[id] = {from, to};
    }
    for (int i = 0; i < 3; ++i) {
      const size_t pick = rng_() % nodes_.size();
      const std::string id = nodes_[pick];
      nodes_.erase(nodes_.begin() + static_cast<std::ptrdiff_t>(pick));
      const uint64_t when = at();
      ASSERT_EQ(norvane_delete_node(h_, id.c_str()), 0) << norvane_last_error();
      set("node:" + id, std::nullopt, when);
      for (auto it = edges_.begin(); it != edges_.end();) {
        if (it->second.first != id && it->second.second != id) {
          ++it;
          continue;
        }
        set("edge:" + it->first, std::nullopt, when);
        it = edges_.erase(it);
      }
    }
  }

  void create_index(const std::string& name, uint64_t when) {
    ASSERT_EQ(norvane_create_vector_index(h_, name.c_str(), nullptr, kDim, "euclidean"), 0) << norvane_last_error();
    set("index:" + name, "1", when);
    ++lives_[name];
    w_.names.insert(name);
  }
  void vector_round(int round) {
    if (round == 0) {
      create_index("va", at());
      create_index("vb", at());
    }
    if (round == 2) {
      const uint64_t when = at();
      ASSERT_EQ(norvane_drop_vector_index(h_, "vb"), 0) << norvane_last_error();
      set("index:vb", std::nullopt, when);
      for (const auto& id : vectors_["vb"]) set("vec:vb:" + id, std::nullopt, when);
      vectors_["vb"].clear();
      create_index("vb", at());
    }
    for (const char* index : {"va", "vb"}) {
      for (int i = 0; i < 20; ++i) {
        std::vector<float> v(kDim);
        for (auto& c : v) c = static_cast<float>(rng_() % 64) / 4.0f;
        nlohmann::json metadata = {{"g", ++sequence_}};
        // A given id, often one used before (the vector is replaced), or a generated one.
        if (i % 2 == 0) {
          metadata["_id"] = std::string(index) + "-" + std::to_string(lives_[index]) + "-" + std::to_string(rng_() % 12);
        }
        const uint64_t when = at();
        const std::string id = take(norvane_insert_vector(h_, index, metadata.dump().c_str(), vector_text(v).c_str()));
        ASSERT_FALSE(id.empty()) << norvane_last_error();
        set("vec:" + std::string(index) + ":" + id, vector_text(v), when);
        vectors_[index].insert(id);
      }
    }
  }

  void create_series(const std::string& name, uint64_t when) {
    ASSERT_EQ(norvane_create_timeseries(h_, name.c_str(), 0), 0) << norvane_last_error();
    set("series:" + name, "1", when);
    ++lives_[name];
    w_.names.insert(name);
  }
  void insert_points(const std::string& series, int count) {
    for (int i = 0; i < count; ++i) {
      const uint64_t n = ++sequence_;
      const nlohmann::json point = {{"v", n}, {"i", lives_[series]}, {"ts", n}};
      const uint64_t when = at();
      ASSERT_EQ(norvane_insert_measurement(h_, series.c_str(), point.dump().c_str()), 0) << norvane_last_error();
      set("pt:" + series + ":" + std::to_string(n), std::to_string(lives_[series]), when);
      points_[series].push_back(n);
    }
  }
  void series_round(int round) {
    if (round == 0) {
      create_series("s1", at());
      create_series("s2", at());
    }
    if (round == 2) {
      const uint64_t when = at();
      ASSERT_EQ(norvane_drop_timeseries(h_, "s2"), 0) << norvane_last_error();
      set("series:s2", std::nullopt, when);
      for (const uint64_t n : points_["s2"]) set("pt:s2:" + std::to_string(n), std::nullopt, when);
      points_["s2"].clear();
      create_series("s2", at());
    }
    // A full batch in round 1: written by the insert that fills it, not by the sync.
    insert_points("s1", round == 1 ? 4200 : 50);
    insert_points("s2", 30);
  }

  void create_topic(const std::string& name, uint64_t when) {
    ASSERT_EQ(norvane_create_topic(h_, name.c_str(), 1, 0), 0) << norvane_last_error();
    set("topic:" + name, "1", when);
    ++lives_[name];
    w_.names.insert(name);
  }
  void topic_round(int round) {
    if (round == 0) {
      create_topic("t1", at());
      create_topic("t2", at());
    }
    if (round == 2) {
      const uint64_t when = at();
      ASSERT_EQ(norvane_drop_topic(h_, "t2"), 0) << norvane_last_error();
      set("topic:t2", std::nullopt, when);
      for (const auto& key : messages_["t2"]) set(key, std::nullopt, when);
      messages_["t2"].clear();
      create_topic("t2", at());
    }
    for (const char* topic : {"t1", "t2"}) {
      for (int i = 0; i < 40; ++i) {
        const nlohmann::json payload = {{"i", lives_[topic]}, {"n", ++sequence_}};
        const uint64_t when = at();
        const auto answer = nlohmann::json::parse(take(norvane_publish(h_, topic, payload.dump().c_str())), nullptr, false);
        ASSERT_TRUE(answer.is_object()) << norvane_last_error();
        const std::string key = "msg:" + std::string(topic) + ":" + std::to_string(lives_[topic]) + ":" +
                                std::to_string(answer["offset"].get<uint64_t>());
        set(key, payload.dump(), when);
        messages_[topic].push_back(key);
      }
    }
  }

  Workload& w_;
  std::mt19937_64 rng_;
  NorvaneHandle* h_ = nullptr;
  uint64_t sequence_ = 0;
  std::vector<std::string> nodes_;
  std::map<std::string, std::pair<std::string, std::string>> edges_;  // id -> from, to
  std::map<std::string, std::set<std::string>> vectors_;               // index -> ids
  std::map<std::string, std::vector<uint64_t>> points_;                // series -> numbers
  std::map<std::string, std::vector<std::string>> messages_;           // topic -> keys
  std::map<std::string, int> lives_;  // per index, series and topic name: how often made
};

const Workload& workload() {
  static Workload* w = [] {
    auto* wl = new Workload;
    wl->record = std::make_unique<DiskRecord>(wl->dir.path());
    Driver(*wl).run();
    wl->record->stop();
    return wl;
  }();
  return *w;
}

// The files a store folder may hold: its own, of the names the workload used.
bool is_store_file(const std::string& folder, const std::string& file, const std::set<std::string>& names) {
  if (folder == "_graph") return file == "_graph.json";
  auto named = [&](const std::string& prefix, const std::string& suffix) {
    if (!file.starts_with(prefix) || !file.ends_with(suffix) || file.size() < prefix.size() + suffix.size()) return false;
    return names.contains(file.substr(prefix.size(), file.size() - prefix.size() - suffix.size()));
  };
  if (folder == "_vector") return file == "_vector_collections.json" || named("_vector_", ".json");
  if (folder == "_timeseries") return file == "_ts_defs.json" || named("_ts_", ".ndjson");
  if (folder == "_streaming") return file == "_stream_defs.json" || named("_stream_", ".ndjson");
  return false;
}

struct Tally {
  uint64_t images = 0, unopenable = 0, lost = 0, phantom = 0, reissued = 0, other = 0;
};

// Opens the image of a crash at `at` and checks it; what is wrong with it, if anything.
std::vector<std::string> check_image(const Workload& w, const std::filesystem::path& folder, uint64_t at,
                                     Tally& tally) {
  std::vector<std::string> faults;
  NorvaneHandle* handle = norvane_open((folder / kDbName).string().c_str());
  if (handle == nullptr) {
    ++tally.unopenable;
    faults.push_back(std::string("open failed: ") + norvane_last_error());
    return faults;
  }
  DbHandle& h = *from_c_handle(handle);
  const auto items = testing::read_store_items(h, faults);
  if (!faults.empty()) ++tally.other;

  // Every item in a state it may show; none the workload never wrote.
  bool lost = false, phantom = false;
  const auto& writes = w.history.writes();
  for (const auto& [key, states] : writes) {
    const auto found = items.find(key);
    const State got = found == items.end() ? State{} : State{found->second};
    const auto ok = w.history.allowed(key, at);
    if (ok.contains(got)) continue;
    (got ? phantom : lost) = true;
    if (faults.size() < 5) faults.push_back(key + " shows " + got.value_or("nothing") + ", not one it may show");
  }
  for (const auto& [key, state] : items) {
    if (writes.contains(key)) continue;
    phantom = true;
    if (faults.size() < 5) faults.push_back(key + " was never written");
  }
  tally.lost += lost;
  tally.phantom += phantom;

  // Nothing issued before the last completed sync is issued again, and nothing the image
  // holds.
  const auto& [synced_mark, synced] = w.history.last_completed(at);
  auto highest = [&](const std::string& prefix, const std::string& id_prefix) {
    uint64_t top = 0;
    for (const auto& [key, history] : writes) {
      if (!key.starts_with(prefix)) continue;
      // Issued before the sync: its first write began before the sync's mark.
      if (history.front().first >= synced_mark) continue;
      top = std::max<uint64_t>(top, std::stoull(key.substr(prefix.size() + id_prefix.size())));
    }
    return top;
  };
  bool reissued = false;
  auto issued = [&](const std::string& what, const std::string& key, bool fresh) {
    if (fresh) return;
    reissued = true;
    faults.push_back(what + " issued again: " + key);
  };
  const std::string node = take(norvane_create_node(handle, "T", "{}"));
  issued("node id", node, !node.empty() && !items.contains("node:" + node) &&
                              std::stoull(node.substr(5)) > highest("node:", "node_"));
  const auto nodes = h.graph_store().list_nodes();
  if (!nodes.empty()) {
    const std::string edge =
        take(norvane_create_edge(handle, "E", nodes.front().id.c_str(), nodes.back().id.c_str(), "{}"));
    issued("edge id", edge, !edge.empty() && !items.contains("edge:" + edge) &&
                                std::stoull(edge.substr(5)) > highest("edge:", "edge_"));
  }
  for (const auto& index : h.vector_store().list_indexes()) {
    const std::string id = take(norvane_insert_vector(handle, index.name.c_str(), "{}", "[1, 2, 3, 4]"));
    issued("vector id", id, !id.empty() && !writes.contains("vec:" + index.name + ":" + id));
  }
  for (const auto& def : h.stream_store().list_topics()) {
    const auto answer = nlohmann::json::parse(take(norvane_publish(handle, def.name.c_str(), "{}")), nullptr, false);
    const uint64_t offset = answer.is_object() ? answer["offset"].get<uint64_t>() : 0;
    bool fresh = answer.is_object();
    const std::string ending = std::string(":") += std::to_string(offset);
    for (const auto& [key, state] : items) {
      if (key.starts_with("msg:" + def.name + ":") && key.ends_with(ending)) fresh = false;
    }
    // With no drop of the topic since the last completed sync, the image shows the life
    // that sync saw, and its offsets stay taken.
    bool dropped_since = false;
    if (auto history = writes.find("topic:" + def.name); history != writes.end()) {
      for (const auto& [when, state] : history->second) {
        if (when >= synced_mark && when < at) dropped_since = true;
      }
    }
    if (!dropped_since) {
      for (const auto& [key, state] : synced) {
        if (state && key.starts_with("msg:" + def.name + ":") &&
            std::stoull(key.substr(key.rfind(':') + 1)) >= offset) {
          fresh = false;
        }
      }
    }
    issued("offset", def.name + " " + std::to_string(offset), fresh);
  }
  tally.reissued += reissued;

  // No file left over in the store folders, nothing moved aside.
  for (const char* store : {"_graph", "_vector", "_timeseries", "_streaming"}) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder / store, ec)) {
      const std::string file = entry.path().filename().string();
      if (!is_store_file(store, file, w.names)) {
        ++tally.other;
        faults.push_back(std::string(store) + " holds " + file);
      }
    }
  }
  norvane_close(handle);
  return faults;
}

// How a power cut treats what was not yet durable.
enum class Cut { ForcedOnly, Everything, RandomSubset, LaterSubsetTorn, NamesLost };

struct ImageKind {
  const char* name;
  Cut cut;
};

constexpr ImageKind kKinds[] = {
    {"only what was forced", Cut::ForcedOnly},
    {"every write", Cut::Everything},
    {"a random subset of the writes", Cut::RandomSubset},
    {"a random subset of the later writes, one to three torn", Cut::LaterSubsetTorn},
    {"names not yet synced into their folder lost", Cut::NamesLost},
};

TEST(StorePowerCut, EveryImageOpensWithEverythingSyncedAndNothingIssuedTwice) {
  const Workload& w = workload();
  ASSERT_EQ(w.history.completed_count(), 5u);
  const auto& events = w.record->events();
  // Whatever was written between two syncs is owed to the second one: the crash points
  // lie everywhere in the record, also inside the syncs and closes.
  const uint64_t count = testing::crash_image_count("NORVANE_STORE_POWER_CUT_IMAGES", 96);
  const uint64_t seed_base = std::getenv("NORVANE_STORE_POWER_CUT_SEED") != nullptr
                                 ? std::strtoull(std::getenv("NORVANE_STORE_POWER_CUT_SEED"), nullptr, 10)
                                 : 1;
  Tally tally;
  std::map<std::string, int> failed;
  for (uint64_t image = 0; image < count; ++image) {
    const ImageKind& kind = kKinds[image % std::size(kKinds)];
    std::mt19937_64 rng(seed_base * 1000003 + image * 7919 + 17);
    testing::TempDir out;
    DiskRecord::Plan plan;
    plan.crash_at = w.first_crash + rng() % (events.size() - w.first_crash + 1);
    plan.sector_kept = testing::random_tear(rng);
    switch (kind.cut) {
      case Cut::Everything:
        plan.fate = [](uint64_t, const DiskRecord::Event&) { return Fate::Keep; };
        break;
      case Cut::ForcedOnly:
        plan.fate = [](uint64_t, const DiskRecord::Event&) { return Fate::Drop; };
        plan.lose_unsynced_names = true;
        break;
      case Cut::NamesLost:
        plan.fate = [](uint64_t, const DiskRecord::Event&) { return Fate::Keep; };
        plan.lose_unsynced_names = true;
        plan.unsynced_names_kept = rng() % 4;
        break;
      case Cut::RandomSubset:
      case Cut::LaterSubsetTorn:
        plan.fate = testing::random_subset(rng, w.record->pending_at(plan.crash_at), kind.cut == Cut::LaterSubsetTorn);
        plan.lose_unsynced_names = rng() % 2 == 0;
        plan.unsynced_names_kept = rng() % 4;
        break;
    }
    w.record->build_image(plan, out.path());
    ++tally.images;
    const auto faults = check_image(w, out.path(), plan.crash_at, tally);
    if (!faults.empty()) {
      ++failed[kind.name];
      ADD_FAILURE() << "image " << image << " (" << kind.name << ", crash at event " << plan.crash_at << " of "
                    << events.size() << "): " << faults.front() << (faults.size() > 1 ? " (and more)" : "");
    }
  }
  for (const auto& [name, n] : failed) ADD_FAILURE() << n << " image(s) of kind '" << name << "' failed";
  std::printf("%llu images: %llu unopenable, %llu with an acknowledged change lost, %llu with a change never "
              "written, %llu with an id or offset issued again, %llu with other faults\n",
              static_cast<unsigned long long>(tally.images), static_cast<unsigned long long>(tally.unopenable),
              static_cast<unsigned long long>(tally.lost), static_cast<unsigned long long>(tally.phantom),
              static_cast<unsigned long long>(tally.reissued), static_cast<unsigned long long>(tally.other));
}

}  // namespace
}  // namespace norvane::ffi
