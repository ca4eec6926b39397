// A create cut short at any of its system calls, by a kill (on entering the call or on
// leaving it) or by a power cut: the next open of the name succeeds, opening the whole
// database or making it anew, and leaves beside it only the database's three files, none
// an open refuses. The images are built from the file layer's record of one create, for
// each folder a create may start from. And a create still running, in another process,
// is neither disturbed nor mistaken for a dead one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database_test_support.h"
#include "io/file_events.h"
#include "io/unfinished_create.h"
#include "norvane_db.h"
#include "storage/database/database.h"
#include "support/disk_record.h"
#include "support/file_call_faults.h"
#include "util/unique_fd.h"

namespace norvane::storage {
namespace {

using norvane::testing::DiskRecord;
using testing::TempDir;

constexpr const char* kName = "made.nvx";

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

// A log of another database, with a record in it, as a removed database leaves it.
std::string foreign_log() {
  const std::string payload =
      WalEntry::make(1, WalOp::Insert, 0, "old", "old_1", std::string(R"({"from":"a removed database"})"), std::nullopt)
          .encode();
  const uint32_t length = static_cast<uint32_t>(payload.size());
  return std::string(reinterpret_cast<const char*>(&length), 4) + payload;
}

// What the folder holds before the create.
struct Start {
  const char* name;
  std::function<void(const std::filesystem::path& folder)> prepare;
};

const Start kStarts[] = {
    {"an empty folder", [](const std::filesystem::path&) {}},
    {"the log and double-write file of a removed database",
     [](const std::filesystem::path& folder) {
       testing::write_file((folder / kName).string() + ".wal", foreign_log());
       testing::write_file((folder / kName).string() + ".dwb", std::string(4096, 'd'));
     }},
    {"the temporary file of a create that died",
     [](const std::filesystem::path& folder) {
       testing::write_file(io::creating_path_of((folder / kName).string()), std::string(io::kNewFileBytes, '\0'));
     }},
};

// What the next open of an image must find: an open that succeeds, a database that takes
// a write and keeps it across a close, nothing of a removed database, and beside it only
// its own three files. Returns what is wrong (empty when nothing is).
std::string check_next_open(const std::filesystem::path& folder) {
  const std::string path = (folder / kName).string();
  NorvaneHandle* h = norvane_open(path.c_str());
  if (h == nullptr) {
    const char* error = norvane_last_error();
    return std::string("the next open failed: ") + (error != nullptr ? error : "");
  }
  char* id = norvane_insert(h, "t", R"({"a":1})");
  const bool inserted = id != nullptr;
  norvane_free_string(id);
  char* old = norvane_get(h, "old", "old_1");
  const bool foreign = old != nullptr;
  norvane_free_string(old);
  norvane_close(h);
  if (!inserted) return "the opened database refused a write";
  if (foreign) return "a record of the removed database came back";
  h = norvane_open(path.c_str());
  if (h == nullptr) return "the reopen failed";
  const int32_t count = norvane_count(h, "t");
  norvane_close(h);
  if (count != 1) return "the reopen counts " + std::to_string(count) + " records";
  const std::set<std::string> expected = {kName, std::string(kName) + ".wal", std::string(kName) + ".dwb"};
  if (names_in(folder) != expected) {
    std::string seen;
    for (const auto& n : names_in(folder)) seen += " " + n;
    return "the folder holds" + seen;
  }
  return {};
}

TEST(DatabaseCreateCrash, EveryCutShortCreateLeavesANameTheNextOpenUses) {
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.name);
    TempDir dir;
    start.prepare(dir.path());
    DiskRecord record(dir.path(), /*record_calls=*/true);
    {
      auto db = Database::create(dir.file(kName));
      ASSERT_TRUE(db) << db.error().to_string();
      record.stop();
      db->reset();
    }
    // The record's system calls, each entered at one event and left at the next call's.
    const auto& events = record.events();
    std::vector<uint64_t> entered;
    for (uint64_t i = 0; i < events.size(); ++i) {
      if (events[i].kind == DiskRecord::Kind::Enter) entered.push_back(i);
    }
    ASSERT_GE(entered.size(), 8u) << "create, size, write, sync, companions, move, folder sync";
    int images = 0;
    for (size_t call = 0; call < entered.size(); ++call) {
      const uint64_t on_entering = entered[call];
      const uint64_t on_leaving = call + 1 < entered.size() ? entered[call + 1] : events.size();
      const std::string what = "call " + std::to_string(call) + " (" +
                               norvane::testing::call_name(static_cast<io::FileCall>(events[on_entering].offset)) +
                               " of " + events[on_entering].file + ")";
      auto check = [&](const std::string& crash, const std::function<void(const std::filesystem::path&)>& build) {
        TempDir image;
        build(image.path());
        ++images;
        const std::string fault = check_next_open(image.path());
        EXPECT_EQ(fault, "") << crash << " at " << what;
      };
      for (const uint64_t at : {on_entering, on_leaving}) {
        const char* when = at == on_entering ? "a kill on entering" : "a kill on leaving";
        check(when, [&](const std::filesystem::path& out) { record.build_kill_image(at, out); });
      }
      // A power cut when the call returned: unforced writes lost, and the name changes
      // since the folder's last sync lost but for the first k of them.
      for (uint64_t kept = 0; kept <= record.unsynced_names_at(on_leaving); ++kept) {
        for (const bool writes_kept : {false, true}) {
          DiskRecord::Plan plan;
          plan.crash_at = on_leaving;
          plan.fate = [writes_kept](uint64_t, const DiskRecord::Event&) {
            return writes_kept ? DiskRecord::Fate::Keep : DiskRecord::Fate::Drop;
          };
          plan.lose_unsynced_names = true;
          plan.unsynced_names_kept = kept;
          check("a power cut keeping " + std::to_string(kept) + " name changes and " +
                    (writes_kept ? "every write" : "only forced writes"),
                [&](const std::filesystem::path& out) { record.build_image(plan, out); });
        }
      }
    }
    EXPECT_GT(images, 0);
  }
}

// A create whose system call fails, any one of them: it fails, leaves nothing of itself in
// the folder (only what it found there, less a dead create's leftovers it cleared away),
// and the next create of the name succeeds. A log that cannot be made is the exception:
// the create succeeds without one, and that database refuses writes until reopened.
TEST(DatabaseCreateCrash, AFailingCallFailsTheCreateAndLeavesNothing) {
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.name);
    uint64_t calls = 0;
    {
      TempDir dir;
      start.prepare(dir.path());
      norvane::testing::FileCallFaults trace;
      ASSERT_TRUE(Database::create(dir.file(kName)).has_value());
      calls = trace.calls().size();
    }
    ASSERT_GE(calls, 8u);
    for (uint64_t index = 0; index < calls; ++index) {
      TempDir dir;
      start.prepare(dir.path());
      const std::set<std::string> before = names_in(dir.path());
      std::string what;
      bool without_log = false;
      {
        norvane::testing::FileCallFaults faults;
        faults.refuse(index, EIO);
        auto db = Database::create(dir.file(kName));
        ASSERT_TRUE(faults.refused());
        const auto& call = faults.calls()[index];
        what = std::string(norvane::testing::call_name(call.kind)) + " of " + call.file;
        if (call.kind == io::FileCall::Create && call.file.ends_with(".wal")) {
          ASSERT_TRUE(db) << db.error().to_string();
          EXPECT_FALSE((*db)->has_wal());
          EXPECT_FALSE((*db)->create_table("t"));
          without_log = true;
        } else {
          ASSERT_FALSE(db) << what << " failed, yet the create succeeded";
          EXPECT_EQ(db.error().io_errno(), EIO) << what << ": " << db.error().to_string();
        }
      }
      if (without_log) {
        EXPECT_EQ(check_next_open(dir.path()), "") << what;
        continue;
      }
      const std::set<std::string> after = names_in(dir.path());
      EXPECT_TRUE(std::ranges::includes(before, after)) << what << ": the failed create left a file";
      EXPECT_FALSE(after.contains(kName)) << what;
      EXPECT_EQ(check_next_open(dir.path()), "") << what;
    }
  }
}

// A file the create did not make, at the name or under the temporary one, is never taken
// for an unfinished create: the open refuses a short file and changes nothing, and a
// create leaves a foreign file in the temporary name's place alone.
TEST(DatabaseCreateCrash, NoExistingFileIsTakenForAnUnfinishedCreate) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"shorter than a header", std::string(100, 'x')},
      {"a new file's length of zeros", std::string(io::kNewFileBytes, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file(kName);
    testing::write_file(path, c.bytes);
    auto opened = Database::open(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(), "Invalid database header");
    EXPECT_EQ(testing::read_file(path), c.bytes);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{kName});
  }
  TempDir dir;
  const std::string temporary = io::creating_path_of(dir.file(kName));
  testing::write_file(temporary, "notes someone keeps under this name");
  auto made = Database::create(dir.file(kName));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), DbErrorKind::Io) << made.error().to_string();
  EXPECT_NE(made.error().message().find("is in the way"), std::string::npos) << made.error().message();
  EXPECT_EQ(testing::read_file(temporary), "notes someone keeps under this name");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{std::filesystem::path(temporary).filename().string()});
}

// Puts a file at the database's name on entering the move to it, as something outside the
// library that makes the name after the create found it free.
class TakeTheNameBeforeTheMove : public io::FileEvents {
 public:
  explicit TakeTheNameBeforeTheMove(std::string path) : path_(std::move(path)) {}
  int entering(io::FileCall call, const std::string&) override {
    if (call == io::FileCall::Rename) testing::write_file(path_, "made meanwhile");
    return 0;
  }

 private:
  std::string path_;
};

// A create never replaces a name: taken before it starts or while it runs, the name keeps
// its file, the create fails as a taken name (the statement language's CREATE DATABASE
// tells it apart) and leaves nothing of its own.
TEST(DatabaseCreateCrash, ACreateNeverReplacesAName) {
  struct Case {
    const char* name;
    bool taken_before;
  };
  for (const Case& c : {Case{"taken before the create", true}, Case{"taken just before the move", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file(kName);
    if (c.taken_before) testing::write_file(path, "made meanwhile");
    TakeTheNameBeforeTheMove take(path);
    if (!c.taken_before) io::set_file_events(&take);
    auto made = Database::create(path);
    io::set_file_events(nullptr);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), DbErrorKind::Io) << made.error().to_string();
    EXPECT_EQ(made.error().io_cause(), IoCause::NameTaken) << made.error().to_string();
    EXPECT_EQ(testing::read_file(path), "made meanwhile");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{kName});
  }
}

// Stops the create of one process on entering the move to its name, until told to go on.
class PauseBeforeTheMove : public io::FileEvents {
 public:
  PauseBeforeTheMove(int paused, int resume) : paused_(paused), resume_(resume) {}
  int entering(io::FileCall call, const std::string&) override {
    if (call != io::FileCall::Rename) return 0;
    char byte = 'p';
    if (::write(paused_, &byte, 1) != 1 || ::read(resume_, &byte, 1) != 1) return EIO;
    return 0;
  }

 private:
  int paused_;
  int resume_;
};

// While one process creates a database, an open of the same name in another neither
// removes its temporary file nor makes a second database: it is refused as the file of
// another handle, and the create finishes whole.
TEST(DatabaseCreateCrash, ACreateRunningInAnotherProcessIsLeftAlone) {
  TempDir dir;
  const std::string path = dir.file(kName);
  int paused[2], resume[2], done[2];
  ASSERT_EQ(::pipe(paused), 0);
  ASSERT_EQ(::pipe(resume), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    PauseBeforeTheMove pause(paused[1], resume[0]);
    io::set_file_events(&pause);
    auto db = Database::create(path);
    io::set_file_events(nullptr);
    const bool inserted = db && (*db)->insert("t", nlohmann::json{{"from", "the creator"}}).has_value();
    db = std::unexpected(DbError::io("closed"));
    char byte = inserted ? 'y' : 'n';
    const bool told = ::write(done[1], &byte, 1) == 1;
    ::_exit(told && inserted ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(::read(paused[0], &byte, 1), 1);
  // The creator holds its temporary file, whole but not yet moved.
  const std::string temporary = io::creating_path_of(path);
  ASSERT_TRUE(std::filesystem::exists(temporary));
  ASSERT_FALSE(std::filesystem::exists(path));
  NorvaneHandle* second = norvane_open(path.c_str());
  EXPECT_EQ(second, nullptr);
  const std::string error = norvane_last_error() != nullptr ? norvane_last_error() : "";
  EXPECT_TRUE(error.starts_with("NVX-IO-004")) << error;
  norvane_close(second);
  EXPECT_TRUE(std::filesystem::exists(temporary)) << "the running create's file is not removed";
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_EQ(::write(resume[1], "g", 1), 1);
  ASSERT_EQ(::read(done[0], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the create in the other process failed";
  EXPECT_FALSE(std::filesystem::exists(temporary));
  NorvaneHandle* h = norvane_open(path.c_str());
  ASSERT_NE(h, nullptr) << norvane_last_error();
  EXPECT_EQ(norvane_count(h, "t"), 1);
  norvane_close(h);
  for (int fd : {paused[0], paused[1], resume[0], resume[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
}  // namespace norvane::storage
