// A file backup and a create at one path, raced step by step across processes: each side
// is stopped at the step the other must land in (a create holding its temporary name with
// its log and copy made; a backup after its first check, or holding the name at its move;
// an open-or-create before it takes the name, or at its move). No acknowledged write is
// lost, also when the creator is killed; no open answers "File exists"; every file opens.
// Then creates, opens and backups at one path in several processes at once, each checking
// from inside that no file it holds was removed or replaced under it.
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ffi_fixture.h"
#include "support/crash_history.h"
#include "support/paused_child.h"
#include "support/shared_counts.h"

namespace create_backup_race {
namespace {

namespace fs = std::filesystem;
using norvane::io::FileCall;
using norvane::testing::PausedChild;

constexpr int64_t kSourceRecords = 3;
const std::string kRefused = "NVX-IO-099: I/O error: backup: copy failed: the destination is ";

std::string record(int n) { return "{\"n\":" + std::to_string(n) + "}"; }

// Inserts records `from` to `to` into `table`: false at the first that fails.
bool insert_range(NorvaneHandle* h, const char* table, int from, int to) {
  for (int n = from; n <= to; ++n) {
    char* id = norvane_insert(h, table, record(n).c_str());
    if (id == nullptr) return false;
    norvane_free_string(id);
  }
  return true;
}

// The first call of `kind` on the file named `path`.
PausedChild::CallMatch stop_at(FileCall kind, std::string path) {
  return [kind, path = std::move(path)](FileCall call, const std::string& at) { return call == kind && at == path; };
}

// The first call of `kind` on a temporary file of a writer of `target` (its new file,
// before it takes the name).
PausedChild::CallMatch stop_at_writer_temporary(FileCall kind, const std::string& target) {
  return [kind, prefix = target + ".tmp-"](FileCall call, const std::string& at) {
    return call == kind && at.starts_with(prefix);
  };
}

// A file of the database at `target` (its page file, log or copy) that this process holds
// open but that no name leads to any more (removed, or replaced by a rename): "" when none.
std::string held_file_gone(const std::string& target) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const fs::path link = fs::read_symlink(entry.path(), ec);
    if (ec) continue;
    const std::string name = link.string();
    if (name.starts_with(target) && name.ends_with(" (deleted)")) return name;
  }
  return "";
}

// Counts the creates this process finished at `target`: its temporary name moved there.
class CreatesAt final : public norvane::io::FileEvents {
 public:
  explicit CreatesAt(std::string target) : target_(std::move(target)) { norvane::io::set_file_events(this); }
  ~CreatesAt() override { norvane::io::set_file_events(nullptr); }
  CreatesAt(const CreatesAt&) = delete;
  CreatesAt& operator=(const CreatesAt&) = delete;
  void renamed(const std::string& from, const std::string& to) override { count(from, to); }
  void linked(const std::string& from, const std::string& to) override { count(from, to); }
  uint64_t made() const { return made_; }

 private:
  void count(const std::string& from, const std::string& to) { made_ += from == target_ + ".creating" && to == target_; }
  std::string target_;
  uint64_t made_ = 0;
};

class CreateBackupRace : public FfiTest {
 protected:
  void SetUp() override {
    FfiTest::SetUp();
    source_ = path("source.nvx");
    NorvaneHandle* h = norvane_open(source_.c_str());
    ASSERT_NE(h, nullptr) << last_error();
    ASSERT_TRUE(insert_range(h, "src", 1, kSourceRecords));
    norvane_close(h);
  }

  // A backup of the source database to `target`, in a child stopped at what `at` matches:
  // "done" or its failure.
  PausedChild backup_in_child(PausedChild::CallMatch at, const std::string& target) const {
    return PausedChild(std::move(at), [source = source_, target](PausedChild::Pauses&) {
      NorvaneHandle* h = norvane_open(source.c_str());
      if (h == nullptr) return "source open failed: " + last_error();
      char* answer = norvane_backup(h, target.c_str());
      const std::string text = answer != nullptr ? "done" : last_error();
      norvane_free_string(answer);
      norvane_close(h);
      return text;
    });
  }

  // Records in `table` of the database at `path`, opened alone; -1 when it does not open.
  static int64_t count_at(const std::string& path, const char* table) {
    NorvaneHandle* h = norvane_open(path.c_str());
    if (h == nullptr) return -1;
    const int64_t n = norvane_count(h, table);
    norvane_close(h);
    return n;
  }

  std::string source_;
};

// The create holds its temporary name, its log and copy made, when the backup comes: the
// backup is refused and removes nothing, and the creator, killed after its writes were
// acknowledged, keeps every one of them.
TEST_F(CreateBackupRace, ABackupIsRefusedWhileACreateHoldsTheNameAndTheCreatorLosesNothing) {
  const std::string target = path("t.nvx");
  PausedChild creator(stop_at(FileCall::Rename, target + ".creating"), [&](PausedChild::Pauses&) {
    NorvaneHandle* h = norvane_open(target.c_str());
    if (h == nullptr) return "open failed: " + last_error();
    return std::string(insert_range(h, "mine", 1, 5) ? "5 acknowledged" : "insert failed");
  });
  ASSERT_TRUE(creator.wait_until_paused());
  ASSERT_TRUE(fs::exists(target + ".creating") && fs::exists(target + ".wal") && fs::exists(target + ".dwb"));

  NorvaneHandle* source = norvane_open(source_.c_str());
  ASSERT_NE(source, nullptr) << last_error();
  EXPECT_EQ(take(norvane_backup(source, target.c_str())), "<null>");
  EXPECT_EQ(last_error(), kRefused + "a database file being created");
  norvane_close(source);
  EXPECT_TRUE(fs::exists(target + ".creating") && fs::exists(target + ".wal") && fs::exists(target + ".dwb"));

  EXPECT_EQ(creator.finish(), "5 acknowledged");  // ended without a close, as by a kill
  EXPECT_EQ(count_at(target, "mine"), 5) << last_error();
}

// The backup holds the name at its move: an open-or-create meanwhile is answered as a file
// another handle holds and leaves nothing behind, and once the backup is in place it opens
// the backup.
TEST_F(CreateBackupRace, AnOpenWhileABackupHoldsTheNameWaitsForNothingAndThenOpensTheBackup) {
  const std::string target = path("t.nvx");
  PausedChild backup = backup_in_child(stop_at_writer_temporary(FileCall::Rename, target), target);
  ASSERT_TRUE(backup.wait_until_paused());
  EXPECT_TRUE(fs::exists(target + ".creating"));

  EXPECT_EQ(norvane_open(target.c_str()), nullptr);
  EXPECT_THAT(last_error(), ::testing::StartsWith("NVX-IO-004: "));
  for (const char* suffix : {"", ".wal", ".dwb"}) EXPECT_FALSE(fs::exists(target + suffix)) << suffix;

  EXPECT_EQ(backup.finish(), "done");
  EXPECT_FALSE(fs::exists(target + ".creating"));
  EXPECT_EQ(count_at(target, "src"), kSourceRecords) << last_error();
}

// The backup found nothing at the target at its first check; a database is created there,
// written and synced before the backup's move. The backup never replaces it, whether its
// creator still holds it or was killed, and the creator's synced writes stay.
TEST_F(CreateBackupRace, ABackupWhoseCheckFoundNoFileNeverReplacesADatabaseCreatedBeforeItsMove) {
  for (const bool creator_killed : {false, true}) {
    const std::string target = path(creator_killed ? "killed.nvx" : "alive.nvx");
    const std::string scenario = creator_killed ? "creator killed" : "creator alive";
    PausedChild backup = backup_in_child(stop_at_writer_temporary(FileCall::Create, target), target);
    ASSERT_TRUE(backup.wait_until_paused()) << scenario;
    ASSERT_FALSE(fs::exists(target)) << scenario;

    PausedChild creator(nullptr, [&](PausedChild::Pauses& pauses) {
      NorvaneHandle* h = norvane_open(target.c_str());
      if (h == nullptr) return "open failed: " + last_error();
      if (!insert_range(h, "mine", 1, 2)) return "write failed: " + last_error();
      norvane_sync(h);
      pauses.here();
      return std::string("2 synced");
    });
    ASSERT_TRUE(creator.wait_until_paused()) << scenario;
    if (creator_killed) {
      EXPECT_EQ(creator.finish(), "2 synced") << scenario;
    }

    EXPECT_EQ(backup.finish(), kRefused + (creator_killed ? "a database file that needs its double-write file '<path>' "
                                                             "to open: the open writes the last flush back from it"
                                                           : "a database file another handle has open"))
        << scenario;
    if (!creator_killed) {
      EXPECT_EQ(creator.finish(), "2 synced") << scenario;
    }
    EXPECT_EQ(count_at(target, "mine"), 2) << scenario << ": " << last_error();
  }
}

// An open-or-create whose name is filled after it found the name free (before it takes the
// temporary name, or at its move) opens what is there.
TEST_F(CreateBackupRace, AnOpenWhoseNameWasFilledAfterItsLookOpensWhatIsThere) {
  struct Case {
    std::string what;
    FileCall stop;  // on the create's temporary name
    std::function<void(const std::string& target)> fill;
    const char* table;
    int64_t records;
  };
  const std::vector<Case> cases = {
      {"a backup, before the create takes the name", FileCall::Create,
       [&](const std::string& target) {
         NorvaneHandle* h = norvane_open(source_.c_str());
         EXPECT_EQ(take(norvane_backup(h, target.c_str())).find("\"ok\":true") != std::string::npos, true) << last_error();
         norvane_close(h);
       },
       "src", kSourceRecords},
      {"another create, before the create takes the name", FileCall::Create,
       [&](const std::string& target) {
         NorvaneHandle* h = norvane_open(target.c_str());
         ASSERT_NE(h, nullptr) << last_error();
         EXPECT_TRUE(insert_range(h, "other", 1, 4));
         norvane_close(h);
       },
       "other", 4},
      {"a database moved there by hand, at the create's move", FileCall::Rename,
       [&](const std::string& target) {
         const std::string made = path("made-elsewhere.nvx");
         NorvaneHandle* h = norvane_open(made.c_str());
         ASSERT_NE(h, nullptr) << last_error();
         EXPECT_TRUE(insert_range(h, "other", 1, 2));
         norvane_close(h);
         fs::rename(made, target);
       },
       "other", 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string target = path("filled" + std::to_string(n++) + ".nvx");
    PausedChild opener(stop_at(c.stop, target + ".creating"), [&](PausedChild::Pauses&) {
      NorvaneHandle* h = norvane_open(target.c_str());
      if (h == nullptr) return last_error();
      const int64_t records = norvane_count(h, c.table);
      norvane_close(h);
      return "opened " + std::to_string(records);
    });
    ASSERT_TRUE(opener.wait_until_paused()) << c.what;
    c.fill(target);
    EXPECT_EQ(opener.finish(), "opened " + std::to_string(c.records)) << c.what;
    EXPECT_FALSE(fs::exists(target + ".creating")) << c.what;
  }
}

// Creates, opens and backups at one path in several processes at once (more of them than
// many machines have processors), round after round from a free name. Every open-or-create
// answers a handle, or that another handle holds the file; every backup is done, or
// refused for a reason a race gives it; no process ever holds a log, copy or page file of
// the database that was removed or replaced under it; and the file each round leaves
// opens. A round ends when every process has done its part a few times and a backup has
// been made, however slowly a loaded machine runs them.
TEST_F(CreateBackupRace, CreatesOpensAndBackupsAtOnePathInSeveralProcesses) {
  const std::string target = path("shared.nvx");
  const uint64_t rounds = norvane::testing::scaled_count("NORVANE_CREATE_BACKUP_ROUNDS", 16, 2);
  constexpr int kOpeners = 2;
  constexpr int kWorkers = 4;  // openers first, then backups
  constexpr uint64_t kLeastPerRound = 2;
  constexpr auto kGiveUp = std::chrono::seconds(60);  // a hang bound only
  // Shared counters: the round running (0: none yet), the last round told to stop, whether
  // all rounds are done, the backups done; per worker its actions and the last round it
  // finished.
  const norvane::testing::SharedCounts shared;
  const auto counter = [&](size_t i) { return std::atomic_ref<uint64_t>(shared.at(i)); };
  constexpr size_t kRound = 0, kStopped = 1, kAllDone = 2, kBackupsDone = 3;
  const auto actions = [](int w) { return static_cast<size_t>(8 + w); };
  const auto finished = [](int w) { return static_cast<size_t>(16 + w); };
  const auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  const auto in_time = [&] { return std::chrono::steady_clock::now() < give_up; };
  const auto nap = [] { std::this_thread::sleep_for(std::chrono::microseconds(100)); };

  // What a worker did: "<kind> <handles or backups> <creates> <refusals> <first failure>".
  const auto open_and_write = [&](uint64_t& handles, uint64_t& refusals, std::string& failure) {
    NorvaneHandle* h = norvane_open(target.c_str());
    if (h == nullptr) {
      const std::string error = last_error();
      if (error.starts_with("NVX-IO-004: ")) {
        ++refusals;
      } else if (failure.empty()) {
        failure = error;
      }
      return;
    }
    ++handles;
    if (!insert_range(h, "mine", 1, 2) && failure.empty()) failure = "insert failed: " + last_error();
    if (const std::string gone = held_file_gone(target); !gone.empty() && failure.empty()) failure = "holds " + gone;
    norvane_sync(h);
    if (const std::string gone = held_file_gone(target); !gone.empty() && failure.empty()) failure = "holds " + gone;
    norvane_close(h);
  };
  const std::vector<std::string> refusals_a_race_gives = {
      "a database file another handle has open", "a database file being created",
      "a database file opened again at each of three looks (its log or copy came back)",
      "a name given another file at each of three looks"};
  const auto back_up = [&](NorvaneHandle* source, uint64_t& done, uint64_t& refusals, std::string& failure) {
    char* answer = norvane_backup(source, target.c_str());
    if (answer != nullptr) {
      ++done;
      norvane_free_string(answer);
      return;
    }
    const std::string error = last_error();
    const bool expected = std::any_of(refusals_a_race_gives.begin(), refusals_a_race_gives.end(),
                                      [&](const std::string& why) { return error == kRefused + why; });
    if (expected) {
      ++refusals;
    } else if (failure.empty()) {
      failure = error;
    }
  };

  struct Worker {
    pid_t pid;
    int report;
  };
  std::vector<Worker> workers;
  for (int w = 0; w < kWorkers; ++w) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      const bool opener = w < kOpeners;
      CreatesAt creates(target);
      NorvaneHandle* source = nullptr;
      if (!opener) {
        source = norvane_open(path("source" + std::to_string(w) + ".nvx").c_str());
        if (source == nullptr || !insert_range(source, "src", 1, kSourceRecords)) ::_exit(2);
      }
      uint64_t made = 0, refusals = 0;
      std::string failure;
      for (uint64_t round = 0;;) {
        while (counter(kRound).load() == round && counter(kAllDone).load() == 0 && in_time()) nap();
        if (counter(kAllDone).load() != 0 || !in_time()) break;
        round = counter(kRound).load();
        // Each process comes to the free name at another moment of each round, so that each
        // side of the race is sometimes the first there.
        std::this_thread::sleep_for(std::chrono::microseconds((round * 7919 + static_cast<uint64_t>(w) * 104729) % 4000));
        for (uint64_t acted = 0; counter(kStopped).load() < round && in_time();) {
          if (opener) {
            // An opener's part is done after a few opens: then the backups get the file,
            // closed, to replace.
            if (acted >= kLeastPerRound) {
              nap();
              continue;
            }
            open_and_write(made, refusals, failure);
            ++acted;
          } else {
            const uint64_t done = made;
            back_up(source, made, refusals, failure);
            if (made > done) counter(kBackupsDone).fetch_add(1);
          }
          counter(actions(w)).fetch_add(1);
        }
        counter(finished(w)).store(round);
      }
      if (source != nullptr) norvane_close(source);
      const std::string text = std::string(opener ? "opener " : "backup ") + std::to_string(made) + " " +
                               std::to_string(creates.made()) + " " + std::to_string(refusals) + " " +
                               (failure.empty() ? "none" : failure);
      ::_exit(::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    workers.push_back({pid, fds[0]});
  }

  for (uint64_t round = 1; round <= rounds && in_time(); ++round) {
    for (const char* suffix : {"", ".wal", ".dwb", ".creating"}) fs::remove(target + suffix);
    std::vector<uint64_t> before;
    for (int w = 0; w < kWorkers; ++w) before.push_back(counter(actions(w)).load());
    const uint64_t backups_before = counter(kBackupsDone).load();
    counter(kRound).store(round);
    for (int w = 0; w < kWorkers; ++w) {
      while (counter(actions(w)).load() < before[w] + kLeastPerRound && in_time()) nap();
    }
    // And a backup made it in, whoever took the free name first (the openers are done).
    while (counter(kBackupsDone).load() == backups_before && in_time()) nap();
    counter(kStopped).store(round);
    for (int w = 0; w < kWorkers; ++w) {
      while (counter(finished(w)).load() < round && in_time()) nap();
    }
    // Every holder of the name let it go, every writer's temporary file went, and what the
    // round left opens.
    EXPECT_FALSE(fs::exists(target + ".creating")) << "round " << round;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("shared.nvx.tmp-")) << "round " << round;
    }
    if (fs::exists(target)) {
      NorvaneHandle* h = norvane_open(target.c_str());
      EXPECT_NE(h, nullptr) << "round " << round << ": " << last_error();
      norvane_close(h);
    }
  }
  EXPECT_TRUE(in_time()) << "the rounds did not end within " << kGiveUp.count() << " s";
  counter(kAllDone).store(1);

  uint64_t handles = 0, creates = 0, backups = 0;
  for (const Worker& worker : workers) {
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(worker.report, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(worker.report);
    int status = 0;
    ::waitpid(worker.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker status " << status;
    std::cout << text << "\n";
    std::istringstream fields(text);
    std::string kind, failure;
    uint64_t made = 0, created = 0, refused = 0;
    fields >> kind >> made >> created >> refused;
    std::getline(fields, failure);
    EXPECT_EQ(failure, " none") << kind;
    (kind == "opener" ? handles : backups) += made;
    creates += created;
  }
  std::cout << rounds << " rounds: " << handles << " handles, " << creates << " creates, " << backups << " backups\n";
  EXPECT_GE(creates, 1u);
  EXPECT_GE(backups, 1u);
}

}  // namespace
}  // namespace create_backup_race
