// A system call of a model store failing: each data sync, folder sync and rename of a store
// file in norvane_sync and norvane_close (EIO, ENOSPC), and each forced write and rename of
// a store's save (EIO), one run per call, the workload in a child process that is killed at
// its end. A sync or close that met the failure says so through the last error; what it
// could not force is forced by the next sync; a save that met it fails its call, which
// then changed nothing; the handle keeps taking writes; and after the kill and a reopen
// every acknowledged change of every store is there, and no refused one.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ffi/db_handle.h"
#include "ffi_fixture.h"
#include "support/child_process.h"
#include "support/crash_history.h"
#include "support/file_call_faults.h"
#include "support/store_items.h"

namespace {

using norvane::io::FileCall;
using norvane::testing::FileCallFaults;

std::string take_text(char* text) {
  std::string out = text != nullptr ? text : "";
  norvane_free_string(text);
  return out;
}

// What a child saw: its calls, the changes acknowledged (item key -> state, as
// read_store_items writes them), the calls refused, and how each sync and the close ended.
struct Run {
  std::vector<FileCallFaults::Call> calls;
  std::map<std::string, std::string> acknowledged;
  std::set<std::string> refused;                 // items of calls that failed
  std::map<std::string, std::string> outcomes;   // phase -> "" (success) or the last error
  bool refused_call_came = false;
};

// One change per store and phase, each reported to `out` as "ack KEY STATE" or
// "refused KEY"; then the sync, or the close.
void workload(const std::string& path, FileCallFaults& faults, std::ostringstream& out) {
  faults.phase("open");
  NorvaneHandle* h = norvane_open(path.c_str());
  if (h == nullptr) return;
  auto report = [&](bool done, const std::string& key, const std::string& state) {
    out << (done ? "ack " : "refused ") << key << " " << state << "\n";
  };
  std::string last_node;
  for (int phase = 1; phase <= 3; ++phase) {
    faults.phase("write " + std::to_string(phase));
    if (phase == 1) {
      report(norvane_create_vector_index(h, "vi", nullptr, 2, "euclidean") == 0, "index:vi", "1");
      report(norvane_create_timeseries(h, "ts", 0) == 0, "series:ts", "1");
      report(norvane_create_topic(h, "tp", 1, 0) == 0, "topic:tp", "1");
    }
    const std::string props = R"({"p":)" + std::to_string(phase) + "}";
    const std::string node = take_text(norvane_create_node(h, "N", props.c_str()));
    report(!node.empty(), "node:" + (node.empty() ? "refused-" + std::to_string(phase) : node), "N|" + props);
    if (!node.empty() && !last_node.empty()) {
      const std::string edge = take_text(norvane_create_edge(h, "E", last_node.c_str(), node.c_str(), "{}"));
      report(!edge.empty(), "edge:" + (edge.empty() ? "refused-" + std::to_string(phase) : edge),
             "E|" + last_node + "|" + node + "|{}");
    }
    if (!node.empty()) last_node = node;
    const std::string id = "vi-1-" + std::to_string(phase);
    const std::string embedding = "[" + std::to_string(phase) + ".0, 0.5]";
    const bool inserted =
        !take_text(norvane_insert_vector(h, "vi", (R"({"_id":")" + id + "\"}").c_str(), embedding.c_str())).empty();
    report(inserted, "vec:vi:" + id, norvane::testing::vector_text(std::vector<float>{float(phase), 0.5f}));
    for (int n = phase * 10; n < phase * 10 + 3; ++n) {
      const std::string point = R"({"v":)" + std::to_string(n) + R"(,"i":1,"ts":)" + std::to_string(n) + "}";
      report(norvane_insert_measurement(h, "ts", point.c_str()) == 0, "pt:ts:" + std::to_string(n), "1");
      const std::string payload = R"({"i":1,"n":)" + std::to_string(n) + "}";
      const auto answer = nlohmann::json::parse(take_text(norvane_publish(h, "tp", payload.c_str())), nullptr, false);
      const bool published = answer.is_object();
      report(published, "msg:tp:1:" + (published ? answer["offset"].dump() : "refused-" + std::to_string(n)), payload);
    }
    // A sync, and right after it another with nothing written in between; the close last.
    auto end_phase = [&](const std::string& name, bool close) {
      faults.phase(name);
      (void)take_text(norvane_list_topics(h));  // clears the last error: a sync or close leaves it
      close ? norvane_close(h) : norvane_sync(h);
      const char* e = norvane_last_error();
      out << "outcome " << name << "\t" << (e != nullptr ? e : "") << "\n";
    };
    if (phase < 3) {
      end_phase("sync " + std::to_string(phase), false);
      end_phase("again " + std::to_string(phase), false);
    } else {
      end_phase("close", true);
    }
  }
  // Killed here: nothing else is written.
}

std::optional<Run> run_child(const std::string& path, std::optional<uint64_t> index, int err) {
  const std::string text = norvane::testing::text_from_child([] { return true; }, [&] {
    std::ostringstream out;
    FileCallFaults faults;
    if (index) faults.refuse(*index, err);
    workload(path, faults, out);
    for (const auto& c : faults.calls()) {
      out << "call " << static_cast<int>(c.kind) << " " << c.file << " " << c.phase << "\n";
    }
    if (faults.refused()) out << "came\n";
    return out.str();
  });
  if (text.starts_with("child failed") || text == "pipe failed") return std::nullopt;
  Run run;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("outcome ")) {
      const auto tab = line.find('\t');
      run.outcomes[line.substr(8, tab - 8)] = line.substr(tab + 1);
      continue;
    }
    std::istringstream fields(line);
    std::string kind, first;
    fields >> kind >> first;
    std::string rest;
    std::getline(fields, rest);
    if (!rest.empty()) rest.erase(0, 1);
    if (kind == "call") {
      std::istringstream call(rest);
      FileCallFaults::Call c{};
      c.kind = static_cast<FileCall>(std::stoi(first));
      call >> c.file;
      std::getline(call, c.phase);
      if (!c.phase.empty()) c.phase.erase(0, 1);
      run.calls.push_back(std::move(c));
    } else if (kind == "ack") {
      run.acknowledged[first] = rest;
    } else if (kind == "refused") {
      run.refused.insert(first);
    } else if (kind == "came") {
      run.refused_call_came = true;
    }
  }
  return run;
}

bool is_store_call(const FileCallFaults::Call& c) {
  const bool database_file = c.file.ends_with(".nvx") || c.file.ends_with(".wal") || c.file.ends_with(".dwb");
  return !database_file && (c.kind == FileCall::Sync || c.kind == FileCall::FolderSync || c.kind == FileCall::Rename);
}

TEST(StoreSyncFaults, AFailedStoreSyncSaysSoIsForcedAgainAndLosesNothing) {
  const auto temp = std::filesystem::temp_directory_path();
  auto fresh = [&](const std::string& name) {
    const auto dir = temp / ("nv_store_faults_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
  };
  // Every run uses the same folder, so the calls of each name the same files.
  const auto trace_dir = fresh("run");
  const auto trace = run_child((trace_dir / "f.nvx").string(), std::nullopt, 0);
  std::filesystem::remove_all(trace_dir);
  ASSERT_TRUE(trace);
  ASSERT_EQ(trace->outcomes.size(), 5u);
  for (const auto& [phase, outcome] : trace->outcomes) EXPECT_EQ(outcome, "") << phase;
  ASSERT_TRUE(trace->refused.empty());
  // A sync after a sync, with nothing written in between, has nothing of a store to force.
  for (const auto& call : trace->calls) {
    EXPECT_FALSE(call.phase.starts_with("again") && is_store_call(call)) << call.file << " in " << call.phase;
  }

  std::map<std::string, int> runs;  // per phase kind and call kind
  // A sync's call fails with each error; under the sanitizers with one, the two taking
  // turns from call to call.
  const uint64_t stride = norvane::testing::crash_point_stride("NORVANE_STORE_SYNC_FAULT_STRIDE", 2);
  for (uint64_t index = 0; index < trace->calls.size(); ++index) {
    const auto& call = trace->calls[index];
    if (!is_store_call(call) || call.phase == "open") continue;
    const bool in_sync = !call.phase.starts_with("write");
    // A sync or close forces and renames nothing of a save: a save is forced and renamed
    // when it is made.
    if (in_sync) {
      EXPECT_NE(call.kind, FileCall::Rename) << call.file << " renamed in " << call.phase;
    }
    // A save fails whatever the error; a sync's failure is told for both.
    for (const int err : in_sync ? std::vector<int>{EIO, ENOSPC} : std::vector<int>{EIO}) {
      if (in_sync && (index + (err == EIO ? 0 : 1)) % stride != 0) continue;
      const std::string what = call.phase + ": " + norvane::testing::call_name(call.kind) + " of " + call.file +
                               " (call " + std::to_string(index) + ") failing with " + std::strerror(err);
      SCOPED_TRACE(what);
      ++runs[(in_sync ? "sync " : "write ") + std::string(norvane::testing::call_name(call.kind))];
      const auto dir = fresh("run");
      const std::string path = (dir / "f.nvx").string();
      const auto run = run_child(path, index, err);
      ASSERT_TRUE(run);
      ASSERT_TRUE(run->refused_call_came);

      if (in_sync) {
        // The sync or close that met the failure says so, naming the store; the others
        // succeed, and the handle took every write.
        for (const auto& [phase, outcome] : run->outcomes) {
          if (phase == call.phase) {
            EXPECT_NE(outcome.find("durable"), std::string::npos) << outcome;
          } else {
            EXPECT_EQ(outcome, "") << phase;
          }
        }
        EXPECT_TRUE(run->refused.empty()) << *run->refused.begin();
        // The next sync forces what the failed one could not.
        if (call.phase != "close") {
          const std::string next = "again " + call.phase.substr(5);
          bool forced_again = false;
          for (const auto& c : run->calls) forced_again |= c.phase == next && c.kind == call.kind && c.file == call.file;
          EXPECT_TRUE(forced_again) << "not forced again in " << next;
        }
      } else {
        // The call whose save met the failure was refused (and those that needed what it
        // would have made); every sync succeeds.
        EXPECT_FALSE(run->refused.empty());
        for (const auto& [phase, outcome] : run->outcomes) EXPECT_EQ(outcome, "") << phase;
      }

      // After the kill, every acknowledged change is there and no refused one.
      NorvaneHandle* h = norvane_open(path.c_str());
      ASSERT_NE(h, nullptr) << norvane_last_error();
      std::vector<std::string> faults;
      const auto items = norvane::testing::read_store_items(*norvane::ffi::from_c_handle(h), faults);
      for (const auto& fault : faults) ADD_FAILURE() << fault;
      for (const auto& [key, state] : run->acknowledged) {
        const auto found = items.find(key);
        EXPECT_TRUE(found != items.end() && found->second == state)
            << key << " shows " << (found == items.end() ? "nothing" : found->second) << ", acknowledged " << state;
      }
      for (const auto& key : run->refused) EXPECT_FALSE(items.contains(key)) << key << " was refused";
      EXPECT_EQ(items.size(), run->acknowledged.size());
      norvane_close(h);
      std::filesystem::remove_all(dir);
    }
  }
  for (const char* kind : {"sync sync", "sync folder sync", "write sync", "write rename"}) {
    EXPECT_GT(runs[kind], 0) << "no run failed a " << kind;
  }
}

}  // namespace
