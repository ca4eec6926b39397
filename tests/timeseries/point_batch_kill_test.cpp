// Points held back in a batch and a killed host: a writer process inserts through the C
// interface and is killed with SIGKILL; a fresh handle then counts what survived. Every
// point of a written batch survives, and so does every point after a sync or a clean close.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "norvane_db.h"
#include "timeseries/point_batch.h"
#include "util/json_reader.h"

namespace norvane::timeseries {
namespace {

constexpr size_t kBatch = PointBatch::kMaxPoints;

enum class Ending { Killed, SyncedThenKilled, ClosedThenKilled };

struct KillCase {
  const char* label;
  size_t inserts;
  Ending ending;
  size_t survivors;
};

// Runs the writer in a child process: `inserts` points with ts = value = 1, 2, ..., then the
// ending. Returns once the child is gone.
void run_writer(const std::string& db_path, size_t inserts, Ending ending) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    NorvaneHandle* h = norvane_open(db_path.c_str());
    if (h == nullptr || norvane_create_timeseries(h, "cpu", 0) != 0) ::_exit(2);
    for (size_t i = 1; i <= inserts; ++i) {
      const std::string point = "{\"ts\":" + std::to_string(i) + ",\"value\":" + std::to_string(i) + "}";
      if (norvane_insert_measurement(h, "cpu", point.c_str()) != 0) ::_exit(3);
    }
    if (ending == Ending::SyncedThenKilled) norvane_sync(h);
    if (ending == Ending::ClosedThenKilled) norvane_close(h);
    ::raise(SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended with " << status;
}

TEST(PointBatchKill, WrittenBatchesSurviveAKill) {
  const KillCase cases[] = {
      {"killed before the first batch filled", kBatch - 1, Ending::Killed, 0},
      {"killed right after a batch filled", 2 * kBatch, Ending::Killed, 2 * kBatch},
      {"killed with a batch part full", 2 * kBatch + 100, Ending::Killed, 2 * kBatch},
      {"synced, then killed", kBatch + 100, Ending::SyncedThenKilled, kBatch + 100},
      {"closed, then killed", 100, Ending::ClosedThenKilled, 100},
  };
  const auto dir = std::filesystem::temp_directory_path() / ("norvane_ts_kill_" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string db_path = (dir / "k.nvx").string();
    run_writer(db_path, c.inserts, c.ending);

    NorvaneHandle* h = norvane_open(db_path.c_str());
    ASSERT_NE(h, nullptr);
    char* text = norvane_query_timeseries(h, "cpu", 0, 1'000'000);
    ASSERT_NE(text, nullptr);
    const auto points = util::parse_json(text);
    norvane_free_string(text);
    norvane_close(h);
    ASSERT_TRUE(points && points->is_array());
    ASSERT_EQ(points->size(), c.survivors);
    // The survivors are the first points, in the order they were inserted.
    for (size_t i = 0; i < points->size(); ++i) {
      ASSERT_EQ((*points)[i]["timestamp"], i + 1) << i;
      ASSERT_EQ((*points)[i]["value"], static_cast<double>(i + 1)) << i;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvane::timeseries
