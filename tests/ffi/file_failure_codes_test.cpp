// The same cause gets the same coded record whichever file of a database it hits: each
// failure is made for real on the page file and on the log, taken through the engine's own
// conversion into a DbError, and classified as the C interface does it.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "ffi/error_details.h"
#include "io/double_write_file.h"
#include "io/mmap_file.h"
#include "storage/btree/paged_btree.h"
#include "storage/database/database.h"
#include "storage/wal/wal.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace norvane::ffi {
namespace {

using storage::Database;
using storage::DbError;
using storage::Wal;

// What a child process may do: everything, only what an ordinary user may, or write files
// of at most kSmallFileBytes (a write past that fails as on a full disk).
enum class Rights { Root, Unprivileged, SmallFiles };
constexpr uint64_t kSmallFileBytes = 1 << 20;  // room for a new page file, not for 8 MiB more

std::string code_of(const DbError& error) { return classify_error(error).code; }

// What a cell gives when its call did not fail: a code no row expects.
DbError no_failure() { return DbError::query("the call did not fail"); }

// The code of the error `fail` makes, in a child process with `rights`: a lowered right or a
// file size limit stays there.
std::string code_in_child(Rights rights, const std::function<DbError()>& fail) {
  auto setup = [rights] {
    if (rights == Rights::Unprivileged) return testing::drop_root_rights();
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kSmallFileBytes, kSmallFileBytes};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  };
  return testing::text_from_child(setup, [&] { return code_of(fail()); });
}

DbError open_error(const std::string& path) {
  auto db = Database::open(path);
  return db ? no_failure() : db.error();
}

DbError log_error(const std::expected<Wal, storage::WalError>& wal) {
  return wal ? no_failure() : wal.error().to_db_error();
}

class FileFailureCodes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unprivileged child must reach the files it is refused.
    ::chmod(dir_.path().c_str(), 0777);
    std::ofstream(dir_.file("plain.txt")) << "a file, not a folder";
  }

  // A database the child may open, beside a log it may not read (mode 0: not even its owner
  // may, when the tests run without root).
  std::string database_with_private_log() {
    const std::string path = dir_.file("private_log.nvx");
    EXPECT_TRUE(Database::create(path).has_value());
    ::chmod(path.c_str(), 0666);
    ::chmod(io::double_write_path_of(path).c_str(), 0666);
    ::chmod(storage::wal_path_of(path).c_str(), 0);
    return path;
  }
  // A database the child may not open.
  std::string private_database() {
    const std::string path = dir_.file("private.nvx");
    EXPECT_TRUE(Database::create(path).has_value());
    ::chmod(path.c_str(), 0);
    return path;
  }

  testing::TempDir dir_;
};

TEST_F(FileFailureCodes, SameCauseSameCodeOnThePageFileAndTheLog) {
  struct Case {
    const char* cause;
    Rights rights;
    std::string code;
    std::function<DbError()> page_file;
    std::optional<std::function<DbError()>> log;  // none where the cause cannot reach the log
  };
  const std::string no_folder = dir_.file("gone");
  const Case cases[] = {
      {"no permission", Rights::Unprivileged, "NVX-IO-002",
       [&, path = private_database()] { return open_error(path); },
       // The open reads the log before it trusts the file: a log it may not read fails it.
       [&, path = database_with_private_log()] { return open_error(path); }},
      {"missing folder", Rights::Root, "NVX-IO-001", [&] { return open_error(no_folder + "/app.nvx"); },
       // The log's folder went while the log was open: its next reading finds nothing.
       [&] {
         const std::string logs = dir_.file("logs");
         auto wal = Wal::open(logs + "/app.wal");
         if (!wal) return wal.error().to_db_error();
         std::filesystem::remove_all(logs);
         auto read = wal->read_contents();
         return read ? no_failure() : read.error().to_db_error();
       }},
      {"no space", Rights::SmallFiles, "NVX-IO-099",
       [&] {
         auto file = io::MmapFile::create(dir_.file("full.nvx"));
         if (!file) return storage::to_db_error(file.error());
         auto reserved = file->reserve(8 * kSmallFileBytes);
         return reserved ? no_failure() : storage::to_db_error(reserved.error());
       },
       [&] {
         auto wal = Wal::open(dir_.file("full.wal"));
         if (!wal) return wal.error().to_db_error();
         storage::WalEntryView big;
         big.table = "t";
         big.key = "k";
         const std::string value(2 * kSmallFileBytes, 'v');
         big.value = value;
         auto appended = wal->append(big);
         return appended ? no_failure() : appended.error().to_db_error();
       }},
      {"a folder in the file's place", Rights::Root, "NVX-IO-099",
       [&] {
         std::filesystem::create_directory(dir_.file("folder.nvx"));
         return open_error(dir_.file("folder.nvx"));
       },
       [&] {
         std::filesystem::create_directory(dir_.file("folder.wal"));
         return log_error(Wal::open(dir_.file("folder.wal")));
       }},
      {"a file where a folder should be", Rights::Root, "NVX-IO-099",
       [&] { return open_error(dir_.file("plain.txt/app.nvx")); },
       [&] { return log_error(Wal::open(dir_.file("plain.txt/app.wal"))); }},
      // The log is used only under its page file's lock: it is never locked on its own.
      {"held by another handle", Rights::Root, "NVX-IO-004",
       [&] {
         const std::string path = dir_.file("held.nvx");
         auto first = Database::create(path);
         if (!first) return first.error();
         return open_error(path);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto code = [&](const std::function<DbError()>& fail) {
      return c.rights == Rights::Root ? code_of(fail()) : code_in_child(c.rights, fail);
    };
    EXPECT_EQ(code(c.page_file), c.code) << c.cause << " (page file)";
    if (c.log) {
      EXPECT_EQ(code(*c.log), c.code) << c.cause << " (log)";
    }
  }
}

}  // namespace
}  // namespace norvane::ffi
