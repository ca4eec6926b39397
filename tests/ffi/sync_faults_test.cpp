// A system call failing (EIO, ENOSPC) in a sync, in the memory-cap flush a write runs, or
// in a close: one run per call of each, the workload in a child process that is killed
// at its end. Every sync that failed says so through the last error (and the handle then
// refuses writes until reopened); a failure the database may drop (the checkpoint record
// before a truncation that succeeds, a clean mark or unused room at the very end) leaves
// the sync successful; and every write that was acknowledged is there after the kill and
// a reopen, with its value.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ffi/db_handle.h"
#include "ffi_fixture.h"
#include "support/child_process.h"
#include "support/crash_history.h"
#include "support/file_call_faults.h"
#include "util/json_reader.h"

namespace {

using norvane::io::FileCall;
using norvane::testing::FileCallFaults;

constexpr const char* kTable = "t";

// What a child saw: its calls, its acknowledged writes and how each sync and the close ended.
struct Run {
  std::vector<FileCallFaults::Call> calls;
  std::map<std::string, std::string> acknowledged;  // id -> value
  uint64_t inserts = 0;                             // acknowledged inserts
  std::map<std::string, std::string> outcomes;      // phase -> "" (success) or the last error
  std::vector<std::string> refused_writes;          // the errors of writes refused after a failed sync
  bool cap_insert_acknowledged = false;
  bool refused = false;
};

std::string value(uint64_t n, bool updated) {
  return R"({"n":)" + std::to_string(n) + (updated ? R"(,"u":1)" : "") + R"(,"pad":")" + std::string(300, 'p') + "\"}";
}

// The workload; reports to `out` line by line (kind, then fields, the free text last).
void workload(const std::string& path, FileCallFaults& faults, bool close_at_end, std::ostringstream& out) {
  faults.phase("open");
  NorvaneHandle* h = norvane_open(path.c_str());
  if (h == nullptr) return;
  norvane::storage::Database& db = *norvane::ffi::from_c_handle(h)->database;
  db.set_sync_mode(2);  // only the syncs below
  auto error = [] {
    const char* e = norvane_last_error();
    return std::string(e != nullptr && *e ? e : "(no text)");
  };
  auto insert = [&](uint64_t n, const char* phase) {
    char* id = norvane_insert(h, kTable, value(n, false).c_str());
    if (id != nullptr) {
      out << "ack " << id << " " << n << " 0\n";
      norvane_free_string(id);
      return true;
    }
    out << "refused " << phase << " " << error() << "\n";
    return false;
  };
  auto update = [&](uint64_t n) {
    const std::string id = std::string(kTable) + "_" + std::to_string(n);
    if (norvane_update(h, kTable, id.c_str(), value(n, true).c_str()) == 1) {
      out << "ack " << id << " " << n << " 1\n";
    } else {
      out << "refused write " << error() << "\n";
    }
  };
  auto sync = [&](const char* phase) {
    faults.phase(phase);
    (void)norvane_count(h, kTable);  // clears the last error: norvane_sync leaves it
    norvane_sync(h);
    const char* e = norvane_last_error();
    out << "outcome " << phase << " " << (e != nullptr ? e : "") << "\n";
    faults.phase("write");
  };
  faults.phase("write");
  for (uint64_t n = 1; n <= 30; ++n) insert(n, "write");
  sync("sync 1");
  for (uint64_t n = 1; n <= 10; ++n) update(n);
  for (uint64_t n = 31; n <= 40; ++n) insert(n, "write");
  faults.phase("cap flush");
  db.set_dirty_page_cap(1);  // this insert flushes at the memory cap
  if (insert(41, "cap")) out << "cap acknowledged\n";
  db.set_dirty_page_cap(norvane::storage::Database::kDirtyPageCapBytes);
  faults.phase("write");
  for (uint64_t n = 42; n <= 46; ++n) insert(n, "write");
  sync("sync 2");
  for (uint64_t n = 47; n <= 50; ++n) insert(n, "write");
  for (uint64_t n = 11; n <= 15; ++n) update(n);
  if (close_at_end) {
    faults.phase("close");
    (void)norvane_count(h, kTable);
    norvane_close(h);
    const char* e = norvane_last_error();
    out << "outcome close " << (e != nullptr ? e : "") << "\n";
  }
  // Killed here (or after the close): nothing else is written.
}

// Runs the workload in a child, refusing the call at `index` with `err` (none: nullopt).
std::optional<Run> run_child(const std::string& path, std::optional<uint64_t> index, int err, bool close_at_end) {
  // The child ends with _exit once the text is sent: the kill, no destructor runs.
  const std::string text = norvane::testing::text_from_child([] { return true; }, [&] {
    std::ostringstream out;
    FileCallFaults faults;
    if (index) faults.refuse(*index, err);
    workload(path, faults, close_at_end, out);
    for (const auto& c : faults.calls()) {
      out << "call " << static_cast<int>(c.kind) << " " << c.file << " " << c.phase << "\n";
    }
    if (faults.refused()) out << "was refused\n";
    return out.str();
  });
  if (text.starts_with("child failed") || text == "pipe failed") return std::nullopt;
  Run run;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    std::string rest;
    auto tail = [&] {
      std::getline(fields, rest);
      return rest.empty() ? rest : rest.substr(1);
    };
    if (kind == "call") {
      int call = 0;
      FileCallFaults::Call c{};
      fields >> call >> c.file;
      c.kind = static_cast<FileCall>(call);
      c.phase = tail();
      run.calls.push_back(std::move(c));
    } else if (kind == "ack") {
      std::string id;
      uint64_t n = 0;
      int updated = 0;
      fields >> id >> n >> updated;
      run.acknowledged[id] = value(n, updated != 0);
      run.inserts += updated == 0;
    } else if (kind == "outcome") {
      std::string phase;
      fields >> phase;
      if (phase == "sync") {
        std::string number;
        fields >> number;
        phase += " " + number;
      }
      run.outcomes[phase] = tail();
    } else if (kind == "refused") {
      std::string phase;
      fields >> phase;
      run.refused_writes.push_back(tail());
    } else if (kind == "cap") {
      run.cap_insert_acknowledged = true;
    } else if (kind == "was") {
      run.refused = true;
    }
  }
  return run;
}

bool is_log(const FileCallFaults::Call& c) { return c.file.ends_with(".wal"); }

// What a refused call must make of its phase, from the calls of a run without faults.
struct Expectation {
  bool reported;  // the sync (or close) that made it says it failed
};

Expectation expect(const std::vector<FileCallFaults::Call>& calls, uint64_t index) {
  const auto& c = calls[index];
  // The checkpoint record appended before the log is emptied: the emptying decides.
  const bool checkpoint = c.kind == FileCall::Write && is_log(c);
  if (c.phase == "close") {
    // After the close's own sync has emptied the log, only the clean mark and the room
    // given back are left: neither costs a write, neither is reported.
    for (uint64_t i = 0; i < index; ++i) {
      if (calls[i].phase == "close" && calls[i].kind == FileCall::Reopen && is_log(calls[i]) && index > i + 1) {
        return {false};
      }
    }
  }
  return {!checkpoint};
}

TEST(SyncFaults, EveryFailedSyncSaysSoAndNoAcknowledgedWriteIsLost) {
  const auto temp = std::filesystem::temp_directory_path();
  auto fresh = [&](const std::string& name) {
    const auto dir = temp / ("nv_sync_faults_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
  };
  const auto trace_dir = fresh("trace");
  const auto trace = run_child((trace_dir / "f.nvx").string(), std::nullopt, 0, /*close_at_end=*/true);
  std::filesystem::remove_all(trace_dir);
  ASSERT_TRUE(trace);
  for (const char* phase : {"sync 1", "sync 2", "close"}) EXPECT_EQ(trace->outcomes.at(phase), "") << phase;
  ASSERT_TRUE(trace->cap_insert_acknowledged);

  std::map<std::string, int> runs;  // per phase and kind of call, for the message below
  // Each call fails with each error; under the sanitizers each call fails once, with the
  // two errors taking turns from call to call.
  const uint64_t stride = norvane::testing::crash_point_stride("NORVANE_SYNC_FAULT_STRIDE", 2);
  for (uint64_t index = 0; index < trace->calls.size(); ++index) {
    const auto& call = trace->calls[index];
    if (call.phase == "open" || call.phase == "write") continue;
    const Expectation expected = expect(trace->calls, index);
    for (const int err : {EIO, ENOSPC}) {
      if ((index + (err == EIO ? 0 : 1)) % stride != 0) continue;
      const std::string what = call.phase + ": " + norvane::testing::call_name(call.kind) + " of " + call.file +
                               " (call " + std::to_string(index) + ") failing with " + std::strerror(err);
      SCOPED_TRACE(what);
      ++runs[call.phase + " " + norvane::testing::call_name(call.kind)];
      const auto dir = fresh("run");
      const std::string path = (dir / "f.nvx").string();
      const auto run = run_child(path, index, err, call.phase == "close");
      ASSERT_TRUE(run);
      ASSERT_TRUE(run->refused) << "the call did not come";

      // The sync that met the failure says so, and from then on the handle refuses writes.
      std::string failed_in;
      for (const char* phase : {"sync 1", "sync 2", "close"}) {
        auto outcome = run->outcomes.find(phase);
        if (outcome == run->outcomes.end() || outcome->second.empty()) continue;
        if (failed_in.empty()) failed_in = phase;
      }
      if (call.phase == "cap flush") {
        // The write that ran the flush stands; the next sync reports the failure.
        if (run->cap_insert_acknowledged && expected.reported) {
          EXPECT_EQ(failed_in, "sync 2");
        } else {
          EXPECT_EQ(failed_in, "");
        }
      } else {
        EXPECT_EQ(failed_in, expected.reported ? call.phase : "");
      }
      if (!failed_in.empty()) {
        for (const auto& refused : run->refused_writes) {
          EXPECT_NE(refused.find("must be reopened"), std::string::npos) << refused;
        }
      } else {
        EXPECT_TRUE(run->refused_writes.empty() || call.phase == "cap flush") << run->refused_writes.front();
      }

      // Every acknowledged write is there after the kill, with its value.
      NorvaneHandle* h = norvane_open(path.c_str());
      ASSERT_NE(h, nullptr) << norvane_last_error();
      for (const auto& [id, text] : run->acknowledged) {
        char* got = norvane_get(h, kTable, id.c_str());
        const auto stored = norvane::util::parse_json(got != nullptr ? got : "null");
        norvane_free_string(got);
        ASSERT_TRUE(stored.has_value()) << id;
        auto want = *norvane::util::parse_json(text);
        want["_id"] = id;
        EXPECT_EQ(*stored, want) << id;
      }
      EXPECT_EQ(norvane_count(h, kTable), static_cast<int32_t>(run->inserts));
      char* report = norvane_verify_integrity(h);
      EXPECT_NE(std::string(report != nullptr ? report : "").find(R"("valid":true)"), std::string::npos) << report;
      norvane_free_string(report);
      norvane_close(h);
      std::filesystem::remove_all(dir);
    }
  }
  for (const char* phase : {"sync 1 write", "sync 2 write", "cap flush sync", "close reopen"}) {
    EXPECT_GT(runs[phase], 0) << "no run failed a " << phase;
  }
}

}  // namespace
