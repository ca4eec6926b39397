// A file backup aimed at a database that is in use. Renamed over its log or double-write
// file, the backup left the database writing to a file no name leads to: a kill then lost
// what its log held, or left a foreign copy that refused every open. So the backup is
// refused, and a kill of the database's writer at any system call of its next sync loses
// nothing. And the backup's look at a page file it might replace never makes an open of
// that database fail: opens and backups of one database, in loops in separate processes,
// and an open while the backup waits for a slow disk.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "ffi_fixture.h"
#include "support/child_process.h"
#include "support/crash_history.h"
#include "support/file_call_faults.h"
#include "support/paused_child.h"
#include "support/shared_counts.h"

namespace {

namespace fs = std::filesystem;
using norvane::testing::FileCallFaults;
using norvane::testing::PausedChild;
using norvane::testing::SharedCounts;

constexpr int kSynced = 10;  // records the database's last sync holds
constexpr int kLogged = 30;  // records after it, in its log only
constexpr uint64_t kLeastOpens = 3;  // an opener's opens in a race of opens and backups

std::string value(int n) { return "{\"n\":" + std::to_string(n) + "}"; }

class BackupBesideLiveDatabase : public FfiTest {
 protected:
  // In a child, in a fresh folder: the database `b` written to, backups of another
  // database aimed at `b`'s log and at its double-write file, then `b`'s sync, ended by a
  // kill at its call `kill_at` (none: the sync runs whole). What the backups answered goes
  // to "report", a line each; the text is "synced " and the number of the sync's calls
  // when the sync ran whole, and "" when the kill ended it.
  std::string run_child(std::optional<uint64_t> kill_at) {
    for (const char* name : {"a.nvx", "b.nvx", "report"}) {
      for (const char* suffix : {"", ".wal", ".dwb"}) fs::remove(path(std::string(name) + suffix));
    }
    return norvane::testing::text_from_child([] { return true; }, [&] {
      FileCallFaults faults;
      NorvaneHandle* a = norvane_open(path("a.nvx").c_str());
      NorvaneHandle* b = norvane_open(path("b.nvx").c_str());
      if (a == nullptr || b == nullptr) return std::string("open failed");
      norvane_free_string(norvane_insert(a, "t", value(0).c_str()));
      for (int n = 1; n <= kSynced + kLogged; ++n) {
        if (n == kSynced + 1) norvane_sync(b);
        char* id = norvane_insert(b, "t", value(n).c_str());
        if (id == nullptr) return std::string("insert failed");
        norvane_free_string(id);
      }
      std::ofstream report(path("report"));
      for (const char* companion : {".wal", ".dwb"}) {
        char* answer = norvane_backup(a, (path("b.nvx") + companion).c_str());
        report << (answer != nullptr ? std::string("done") : last_error()) << "\n";
        norvane_free_string(answer);
      }
      report.close();
      const uint64_t first = faults.calls().size();
      if (kill_at) faults.end_process_at(first + *kill_at);
      faults.phase("sync");
      norvane_sync(b);
      return "synced " + std::to_string(faults.calls().size() - first);
    });
  }

  // Opens of each database in a loop, in `openers` processes (one per database), while this
  // process backs another database up over each of them in turn: a backup is refused while
  // the database is open and replaces it while it is closed, and no open ever fails. The
  // race lasts `length` and until every opener has opened its database a few times while
  // its database was a backup's target at least twice, however slowly a loaded machine
  // runs them. Returns the openers' reports ("<opens> <first failure>").
  std::vector<std::string> race_opens_and_backups(int openers, std::chrono::milliseconds length, uint64_t& backups_done) {
    // Long enough for any machine; reached only when opens keep failing.
    constexpr auto kGiveUp = std::chrono::seconds(60);
    NorvaneHandle* source = norvane_open(path("source.nvx").c_str());
    norvane_free_string(norvane_insert(source, "t", value(1).c_str()));
    std::vector<std::string> databases;
    for (int i = 0; i < openers; ++i) {
      databases.push_back(path("db" + std::to_string(i) + ".nvx"));
      norvane_close(norvane_open(databases.back().c_str()));
    }
    const SharedCounts shared;
    std::atomic_ref<uint64_t> backups_tried(shared.at(0));
    std::atomic_ref<uint64_t> openers_done(shared.at(1));
    const uint64_t least_backups = 2 * databases.size();
    struct Opener {
      pid_t pid;
      int report;
    };
    std::vector<Opener> children;
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + length;
    const auto give_up = start + kGiveUp;
    for (const std::string& database : databases) {
      int fds[2];
      if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        break;
      }
      const pid_t pid = ::fork();
      if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        ADD_FAILURE() << "fork failed";
        break;
      }
      if (pid == 0) {
        ::close(fds[0]);
        uint64_t opens = 0;
        std::string failure = "none";
        for (;;) {
          const auto now = std::chrono::steady_clock::now();
          if (now >= give_up) break;
          if (now >= until && opens >= kLeastOpens && backups_tried.load() >= least_backups) break;
          NorvaneHandle* h = norvane_open(database.c_str());
          if (h == nullptr) {
            if (failure == "none") failure = last_error();
            continue;
          }
          ++opens;
          norvane_close(h);
          // Closed a while, so that backups also replace it (how many depends on the
          // machine's load: only the opens are counted on).
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        openers_done.fetch_add(1);
        const std::string text = std::to_string(opens) + " " + failure;
        ::_exit(::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
      }
      ::close(fds[1]);
      children.push_back({pid, fds[0]});
    }
    backups_done = 0;
    for (size_t i = 0; openers_done.load() < children.size() && std::chrono::steady_clock::now() < give_up; ++i) {
      char* answer = norvane_backup(source, databases[i % databases.size()].c_str());
      backups_tried.fetch_add(1);
      backups_done += answer != nullptr;
      norvane_free_string(answer);
    }
    std::vector<std::string> reports;
    for (const Opener& child : children) {
      std::string text;
      char buffer[256];
      for (ssize_t n; (n = ::read(child.report, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
      ::close(child.report);
      ::waitpid(child.pid, nullptr, 0);
      reports.push_back(text);
    }
    norvane_close(source);
    for (const std::string& database : databases) {
      NorvaneHandle* h = norvane_open(database.c_str());
      EXPECT_NE(h, nullptr) << last_error();
      norvane_close(h);
    }
    return reports;
  }
};

TEST_F(BackupBesideLiveDatabase, RefusedAtItsCompanionsAndAKillInItsNextSyncLosesNothing) {
  // The sync's calls, counted in a run that kills nothing.
  const std::string whole = run_child(std::nullopt);
  ASSERT_TRUE(whole.starts_with("synced ")) << whole;
  const uint64_t calls = std::stoull(whole.substr(7));
  ASSERT_GT(calls, 3u);
  for (uint64_t kill_at = 0; kill_at <= calls; ++kill_at) {
    const std::string text = run_child(kill_at < calls ? std::optional(kill_at) : std::nullopt);
    const std::string at = "kill at sync call " + std::to_string(kill_at);
    ASSERT_EQ(text.empty(), kill_at < calls) << at << ": " << text;
    std::ifstream report(path("report"));
    const std::string answers{std::istreambuf_iterator<char>(report), {}};
    const std::string refused = "NVX-IO-099: I/O error: backup: copy failed: the destination is ";
    EXPECT_EQ(answers, refused + "the log of the database file '<path>'\n" + refused +
                           "the double-write file of the database file '<path>'\n")
        << at;
    NorvaneHandle* b = norvane_open(path("b.nvx").c_str());
    ASSERT_NE(b, nullptr) << at << ": " << last_error();
    EXPECT_EQ(norvane_count(b, "t"), kSynced + kLogged) << at;
    for (int n : {1, kSynced, kSynced + 1, kSynced + kLogged}) {
      const std::string id = "t_" + std::to_string(n);
      EXPECT_EQ(take(norvane_get(b, "t", id.c_str())), "{\"_id\":\"" + id + "\",\"n\":" + std::to_string(n) + "}")
          << at;
    }
    norvane_close(b);
  }
}

TEST_F(BackupBesideLiveDatabase, AnOpenNeverFailsForABackupLookingAtItsFile) {
  const auto length = std::chrono::milliseconds(norvane::testing::scaled_count("NORVANE_BACKUP_RACE_MS", 600, 2));
  // Two processes; then more openers than this machine has processors (counting at most
  // eight: a container's quota may grant far fewer than the machine shows).
  for (int openers : {1, static_cast<int>(std::min(std::thread::hardware_concurrency(), 8u)) + 2}) {
    uint64_t backups = 0;
    const auto reports = race_opens_and_backups(openers, length, backups);
    ASSERT_EQ(reports.size(), static_cast<size_t>(openers));
    std::cout << openers << " openers: " << backups << " backups made\n";
    for (const std::string& report : reports) {
      std::istringstream fields(report);
      uint64_t opens = 0;
      fields >> opens;
      std::string failure;
      std::getline(fields, failure);
      EXPECT_EQ(failure, " none") << openers << " openers";
      EXPECT_GE(opens, kLeastOpens) << openers << " openers";
    }
  }
}

// The disk takes its time over each folder sync that makes the removal of the target's old
// log and copy durable (here: until the test has opened and closed the target). An open of
// the target then neither waits for that sync nor fails. Opened during one sync, the
// target loses the companions that open left at the backup's next look, and the backup
// replaces it; opened during the sync of each of the three looks, it is as good as open,
// and the backup gives up, saying so.
TEST_F(BackupBesideLiveDatabase, AnOpenDoesNotWaitForABackupsFolderSync) {
  const std::string source = path("source.nvx");
  NorvaneHandle* h = norvane_open(source.c_str());
  ASSERT_NE(h, nullptr) << last_error();
  for (int n = 1; n <= 3; ++n) norvane_free_string(norvane_insert(h, "t", value(n).c_str()));
  norvane_close(h);
  struct Case {
    int opens;  // during as many of the backup's syncs
    std::string answer;
    int64_t records;  // in the target afterwards
  };
  const std::vector<Case> cases = {
      {1, "done", 3},
      {3,
       "NVX-IO-099: I/O error: backup: copy failed: the destination is a database file opened again at each of "
       "three looks (its log or copy came back)",
       1},
  };
  for (const Case& c : cases) {
    const std::string target = path("target" + std::to_string(c.opens) + ".nvx");
    h = norvane_open(target.c_str());
    ASSERT_NE(h, nullptr) << last_error();
    norvane_free_string(norvane_insert(h, "t", value(0).c_str()));
    norvane_close(h);
    ASSERT_TRUE(fs::exists(target + ".wal") || fs::exists(target + ".dwb")) << "the backup has no companion to remove";

    // Stops at each folder sync that follows a removal of the target's log or copy.
    auto after_removal = [&target, removed = false](norvane::io::FileCall call, const std::string& at) mutable {
      if (call == norvane::io::FileCall::Remove && (at == target + ".wal" || at == target + ".dwb")) removed = true;
      return call == norvane::io::FileCall::FolderSync && std::exchange(removed, false);
    };
    PausedChild backup(after_removal, [&](PausedChild::Pauses&) {
      NorvaneHandle* app = norvane_open(source.c_str());
      if (app == nullptr) return "open failed: " + last_error();
      char* answer = norvane_backup(app, target.c_str());
      const std::string text = answer != nullptr ? "done" : last_error();
      norvane_free_string(answer);
      return text;
    });
    for (int open = 1; open <= c.opens; ++open) {
      ASSERT_TRUE(backup.wait_until_paused()) << c.opens << " opens: the backup did not sync the folder after removing";
      NorvaneHandle* opened = norvane_open(target.c_str());
      EXPECT_NE(opened, nullptr) << c.opens << " opens: " << last_error();
      norvane_close(opened);
      if (open < c.opens) backup.go_on();
    }
    EXPECT_EQ(backup.finish(), c.answer) << c.opens << " opens";
    h = norvane_open(target.c_str());
    ASSERT_NE(h, nullptr) << c.opens << " opens: " << last_error();
    EXPECT_EQ(norvane_count(h, "t"), c.records) << c.opens << " opens";
    norvane_close(h);
  }
}

}  // namespace
