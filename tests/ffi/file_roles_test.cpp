// Error texts that mean a file name it by its role ("the log '<path>'"), so that a host
// still knows which of a database's files each one means once the paths are redacted: each
// case brings about a failure through the C interface and reads the last error's message
// and context as the host gets them.
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ffi_fixture.h"
#include "support/file_call_faults.h"
#include "util/json_reader.h"

namespace {

using norvane::io::FileCall;
using norvane::testing::FileCallFaults;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The message and the context of the last error, redacted as the host reads them.
std::string last_error_texts() {
  const char* record = norvane_last_error_json();
  if (record == nullptr) return "<no last error>";
  const auto parsed = norvane::util::parse_json(record);
  if (!parsed) return "<unreadable record>";
  return (*parsed)["message"].get<std::string>() + " | " + (*parsed)["context"].get<std::string>();
}

class FileRoles : public FfiTest {
 protected:
  // Keeps the last error's texts of the failure a case is about.
  void note_last_error() { noted_ = last_error_texts(); }
  // Opens `db`, which must be refused, and notes why.
  void refused_open(const std::string& db) {
    EXPECT_EQ(norvane_open(db.c_str()), nullptr);
    note_last_error();
  }
  void insert(NorvaneHandle* h, int from, int to) {
    for (int n = from; n <= to; ++n) {
      const std::string record = R"({"n":)" + std::to_string(n) + R"(,"pad":")" + std::string(200, 'p') + "\"}";
      char* id = norvane_insert(h, "t", record.c_str());
      ASSERT_NE(id, nullptr) << norvane_last_error();
      norvane_free_string(id);
    }
  }

  // In `into`, the page file and log of a database as a crash leaves them (written since
  // its last sync), with `copy` as its double-write file (none when empty).
  void crashed_copy(const std::string& into, const std::optional<std::string>& copy) {
    const std::string live = path("live.nvx");
    NorvaneHandle* h = norvane_open(live.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_NO_FATAL_FAILURE(insert(h, 1, 20));
    norvane_sync(h);
    ASSERT_NO_FATAL_FAILURE(insert(h, 21, 30));
    write_file(into, read_file(live));
    write_file(into + ".wal", read_file(live + ".wal"));
    if (copy) write_file(into + ".dwb", *copy);
    norvane_close(h);
  }

  // A database made and closed at `db`, with a folder put in place of its companion
  // `suffix` (".wal", ".dwb").
  void made_with_a_folder_at(const std::string& db, const char* suffix) {
    NorvaneHandle* h = norvane_open(db.c_str());
    ASSERT_NE(h, nullptr);
    norvane_close(h);
    std::filesystem::remove(db + suffix);
    std::filesystem::create_directory(db + suffix);
  }

  // The double-write file of another database that was written and synced. A copy names
  // its database by the second it was created in, so the next database is made in a later
  // second.
  std::string another_databases_copy() {
    const std::string other = path("other.nvx");
    NorvaneHandle* h = norvane_open(other.c_str());
    EXPECT_NE(h, nullptr);
    insert(h, 1, 5);
    norvane_sync(h);
    norvane_close(h);
    const std::time_t made = std::time(nullptr);
    while (std::time(nullptr) == made) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return read_file(other + ".dwb");
  }

  // Runs `work` once to find the first call of `kind` on the file named `file`, then again
  // in a fresh folder with that call refused with EIO. `work` gets the folder to use.
  void refuse_first(FileCall kind, const std::string& file, const std::function<void(const std::string&)>& work) {
    std::optional<uint64_t> index;
    {
      FileCallFaults faults;
      work(path("seen"));
      for (size_t i = 0; i < faults.calls().size() && !index; ++i) {
        if (faults.calls()[i].kind == kind && faults.calls()[i].file == file) index = i;
      }
    }
    ASSERT_TRUE(index.has_value()) << "no such call";
    FileCallFaults faults;
    faults.refuse(*index, EIO);
    work(path("refused"));
    EXPECT_TRUE(faults.refused());
  }

  std::string noted_;
};

TEST_F(FileRoles, EveryPathInAnErrorTextFollowsTheRoleOfItsFile) {
  struct Case {
    const char* name;
    std::function<void()> fail;      // brings the failure about and notes its last error
    std::vector<std::string> roles;  // what stands before each '<path>', in order
    const char* says;                // part of the texts
  };
  const std::vector<Case> cases = {
      {"a crash left no double-write file",
       [this] {
         const std::string db = path("crashed.nvx");
         ASSERT_NO_FATAL_FAILURE(crashed_copy(db, std::nullopt));
         refused_open(db);
       },
       {"Double-write file", "the database file", "move the log"},
       "is missing"},
      {"a crash left another database's double-write file",
       [this] {
         const std::string db = path("crashed.nvx");
         ASSERT_NO_FATAL_FAILURE(crashed_copy(db, another_databases_copy()));
         refused_open(db);
       },
       {"Double-write file", "the database file", "move it and the log"},
       "belongs to another database file"},
      {"a crash left a folder at the double-write file's name",
       [this] {
         const std::string db = path("crashed.nvx");
         ASSERT_NO_FATAL_FAILURE(crashed_copy(db, std::nullopt));
         std::filesystem::create_directory(db + ".dwb");
         refused_open(db);
       },
       {"Double-write file", "cannot open the double-write file", "the database file", "move it and the log"},
       "cannot be read"},
      {"a page file older than the log and the copy beside it",
       [this] {
         const std::string db = path("older.nvx");
         NorvaneHandle* h = norvane_open(db.c_str());
         ASSERT_NE(h, nullptr);
         ASSERT_NO_FATAL_FAILURE(insert(h, 1, 100));
         norvane_sync(h);
         ASSERT_NO_FATAL_FAILURE(insert(h, 101, 120));
         const std::string page_file = read_file(db);
         ASSERT_NO_FATAL_FAILURE(insert(h, 121, 300));
         norvane_sync(h);
         ASSERT_NO_FATAL_FAILURE(insert(h, 301, 320));
         const std::string log = read_file(db + ".wal");
         const std::string copy = read_file(db + ".dwb");
         norvane_close(h);
         write_file(db, page_file);
         write_file(db + ".wal", log);
         write_file(db + ".dwb", copy);
         refused_open(db);
       },
       {"Database file", "restore it together with the log", "and the double-write file"},
       "is older than the log beside it"},
      {"a clean database beside a folder at the double-write file's name",
       [this] {
         const std::string db = path("clean.nvx");
         ASSERT_NO_FATAL_FAILURE(made_with_a_folder_at(db, ".dwb"));
         NorvaneHandle* h = norvane_open(db.c_str());
         ASSERT_NE(h, nullptr);
         EXPECT_EQ(norvane_insert(h, "t", "{}"), nullptr);
         note_last_error();
         norvane_close(h);
       },
       {"its double-write file", "cannot open the double-write file"},
       "read-only"},
      {"a write to the double-write file refused in a sync",
       [this] {
         refuse_first(FileCall::Write, "synced.nvx.dwb", [this](const std::string& folder) {
           std::filesystem::create_directories(folder);
           NorvaneHandle* h = norvane_open((folder + "/synced.nvx").c_str());
           ASSERT_NE(h, nullptr);
           ASSERT_NO_FATAL_FAILURE(insert(h, 1, 3));
           norvane_sync(h);
           note_last_error();
           norvane_close(h);
         });
       },
       {"write to the double-write file"},
       "failed"},
      {"a stale log that a create cannot remove",
       [this] {
         refuse_first(FileCall::Remove, "made.nvx.wal", [this](const std::string& folder) {
           std::filesystem::create_directories(folder);
           write_file(folder + "/made.nvx.wal", "left by a database removed by hand");
           NorvaneHandle* h = norvane_open((folder + "/made.nvx").c_str());
           note_last_error();
           if (h != nullptr) norvane_close(h);
         });
       },
       {"Cannot remove the log"},
       "left by an earlier database"},
      {"something at the create's temporary name",
       [this] {
         const std::string db = path("new.nvx");
         std::filesystem::create_directory(db + ".creating");
         refused_open(db);
       },
       {"Cannot create database file", "its temporary file"},
       "is in the way"},
      {"a log that cannot be read",
       [this] {
         const std::string db = path("log.nvx");
         ASSERT_NO_FATAL_FAILURE(made_with_a_folder_at(db, ".wal"));
         refused_open(db);
       },
       {"Log"},
       "cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    noted_ = "<nothing noted>";
    ASSERT_NO_FATAL_FAILURE(c.fail());
    const std::string& texts = noted_;
    EXPECT_NE(texts.find(c.says), std::string::npos) << texts;
    std::vector<size_t> paths;
    for (size_t at = texts.find("'<path>'"); at != std::string::npos; at = texts.find("'<path>'", at + 1)) {
      paths.push_back(at);
    }
    ASSERT_EQ(paths.size(), c.roles.size()) << texts;
    for (size_t i = 0; i < paths.size(); ++i) {
      EXPECT_TRUE(texts.substr(0, paths[i]).ends_with(c.roles[i] + " ")) << "path " << i << " in: " << texts;
    }
  }
}

}  // namespace
