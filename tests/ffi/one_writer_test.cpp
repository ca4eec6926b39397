// One writer per database file, and what a host sees when the disk fails a sync.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "ffi/db_handle.h"
#include "ffi_fixture.h"
#include "io/mmap_file.h"

namespace {

using OneWriter = FfiTest;

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr const char* kLockedError = "NVX-IO-004: Database file 'database' is locked by another handle";

// Opens `db` in a forked child; the child's exit code says what it saw: 0 opened, 1 the
// lock error, 2 any other failure.
int open_in_child(const std::string& db) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    NorvaneHandle* h = norvane_open(db.c_str());
    if (h != nullptr) ::_exit(0);  // no close: the lock goes with the process
    const char* e = norvane_last_error();
    ::_exit(e != nullptr && std::string(e) == kLockedError ? 1 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(OneWriter, ASecondOpenFailsAtOnceAndChangesNothing) {
  const auto db = path("app.nvx");
  NorvaneHandle* h = norvane_open(db.c_str());
  ASSERT_NE(h, nullptr) << last_error();
  // Records only in the log, as a second open would replay (and its close truncate) them.
  char* id = norvane_insert(h, "users", R"({"name":"ada"})");
  ASSERT_NE(id, nullptr) << last_error();
  norvane_free_string(id);
  const std::string page_file = file_bytes(db);
  const std::string log = file_bytes(db + ".wal");
  ASSERT_FALSE(log.empty());

  struct Attempt {
    const char* from;
    std::function<bool()> locked_out;
  };
  const Attempt attempts[] = {
      {"this process", [&] {
         NorvaneHandle* second = norvane_open(db.c_str());
         norvane_close(second);
         return second == nullptr && last_error() == kLockedError;
       }},
      {"this process, with options", [&] {
         NorvaneHandle* second = norvane_open_with_engine(db.c_str(), "Disk", R"({"auto_create_tables":false})");
         norvane_close(second);
         return second == nullptr && last_error() == kLockedError;
       }},
      {"another process", [&] { return open_in_child(db) == 1; }},
  };
  for (const auto& attempt : attempts) {
    EXPECT_TRUE(attempt.locked_out()) << attempt.from << ": " << last_error();
    EXPECT_EQ(file_bytes(db), page_file) << attempt.from;
    EXPECT_EQ(file_bytes(db + ".wal"), log) << attempt.from;
  }
  const char* json = norvane_last_error_json();
  ASSERT_NE(json, nullptr);
  EXPECT_NE(std::string(json).find(R"("code":"NVX-IO-004")"), std::string::npos) << json;

  // The first handle is unharmed, and once it is closed the file opens again.
  char* got = norvane_get(h, "users", "users_1");
  EXPECT_NE(got, nullptr);
  norvane_free_string(got);
  norvane_close(h);
  h = norvane_open(db.c_str());
  ASSERT_NE(h, nullptr) << last_error();
  EXPECT_EQ(norvane_count(h, "users"), 1);
  norvane_close(h);
}

TEST_F(OneWriter, TheLockGoesWithTheHoldingProcess) {
  const auto db = path("held.nvx");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    NorvaneHandle* h = norvane_open(db.c_str());
    const char c = h != nullptr ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  const bool told = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  NorvaneHandle* while_held = told && c == 'y' ? norvane_open(db.c_str()) : nullptr;
  const std::string error_while_held = last_error();
  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  ASSERT_EQ(c, 'y') << "the holder could not open the file";
  EXPECT_EQ(while_held, nullptr);
  norvane_close(while_held);
  EXPECT_EQ(error_while_held, kLockedError);
  NorvaneHandle* h = norvane_open(db.c_str());
  ASSERT_NE(h, nullptr) << last_error();
  EXPECT_EQ(open_in_child(db), 1);
  norvane_close(h);
  EXPECT_EQ(open_in_child(db), 0);
}

// A disk whose flushes and syncs fail until `failing` is cleared.
struct FailingSync : norvane::io::PageWriteObserver {
  bool failing = true;
  norvane::io::IoResult<void> before_write(uint32_t, std::span<const uint8_t>) override { return {}; }
  void after_flush(uint32_t, uint32_t) override {}
  norvane::io::IoResult<void> before_sync() override {
    if (failing) return std::unexpected(norvane::io::IoError::io("Input/output error"));
    return {};
  }
};

TEST_F(OneWriter, AFailedSyncLeavesTheHandleReadOnlyAndSaysSo) {
  const auto db = path("sync.nvx");
  NorvaneHandle* h = norvane_open(db.c_str());
  ASSERT_NE(h, nullptr) << last_error();
  char* id = norvane_insert(h, "users", R"({"name":"ada"})");
  ASSERT_NE(id, nullptr) << last_error();
  norvane_free_string(id);
  FailingSync disk;
  norvane::ffi::from_c_handle(h)->database->file().set_observer(&disk);

  norvane_sync(h);
  const std::string sticky = last_error();
  EXPECT_NE(sticky.find("must be reopened"), std::string::npos) << sticky;
  disk.failing = false;
  norvane_sync(h);  // succeeds as far as the disk goes, and changes nothing
  EXPECT_EQ(last_error(), sticky);

  EXPECT_EQ(norvane_insert(h, "users", R"({"name":"bob"})"), nullptr);
  EXPECT_EQ(last_error(), sticky);
  EXPECT_EQ(norvane_update(h, "users", "users_1", R"({"name":"eve"})"), -1);
  EXPECT_EQ(norvane_delete(h, "users", "users_1"), -1);
  EXPECT_EQ(norvane_create_table(h, "more"), -1);
  EXPECT_EQ(norvane_drop_table(h, "users"), -1);
  EXPECT_EQ(last_error(), sticky);
  char* got = norvane_get(h, "users", "users_1");  // reads go on
  EXPECT_NE(got, nullptr);
  norvane_free_string(got);

  char* cleared = norvane_list_tables(h);  // a clearing export empties the last error...
  norvane_free_string(cleared);
  norvane_close(h);  // ...and close puts the reason back
  EXPECT_EQ(last_error(), sticky);

  h = norvane_open(db.c_str());
  ASSERT_NE(h, nullptr) << last_error();
  got = norvane_get(h, "users", "users_1");
  ASSERT_NE(got, nullptr) << "the acknowledged insert is kept";
  norvane_free_string(got);
  id = norvane_insert(h, "users", R"({"name":"bob"})");
  EXPECT_NE(id, nullptr) << last_error();
  norvane_free_string(id);
  norvane_close(h);
}

}  // namespace
