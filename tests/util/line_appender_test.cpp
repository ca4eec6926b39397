// Appended logs and what a sync owes: every log appended to since it was last forced is
// forced, also one the appender closed to stay under its limit of open files; a log that
// cannot be forced stays owed, one removed is owed no more; the names it makes and
// removes are owed to its folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/file_call_faults.h"
#include "support/temp_dir.h"
#include "util/atomic_file.h"
#include "util/line_appender.h"
#include "util/store_folder.h"

namespace norvane::util {
namespace {

using norvane::testing::FileCallFaults;
using norvane::testing::TempDir;

// The files a step forced, by name, in name order.
std::vector<std::string> synced_files(const FileCallFaults& faults, const std::string& phase) {
  std::vector<std::string> out;
  for (const auto& call : faults.calls()) {
    if (call.phase == phase && call.kind == FileCall::Sync) out.push_back(call.file);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LineAppender, ASyncForcesEveryLogAppendedToSinceTheLastOneClosedOrNot) {
  TempDir dir;
  FileCallFaults faults;
  LineAppender appender(/*max_open=*/2);
  for (const char* log : {"a.log", "b.log", "c.log"}) ASSERT_TRUE(appender.append(dir.file(log), "x\n"));
  ASSERT_TRUE(appender.append(dir.file("c.log"), "y\n"));  // "a.log" was closed to open "c.log"
  faults.phase("first");
  ASSERT_TRUE(appender.sync());
  EXPECT_EQ(synced_files(faults, "first"), (std::vector<std::string>{"a.log", "b.log", "c.log"}));

  faults.phase("nothing appended since");
  ASSERT_TRUE(appender.sync());
  EXPECT_TRUE(synced_files(faults, "nothing appended since").empty());

  // Appended again, then closed both ways: by the limit, and before a removal.
  ASSERT_TRUE(appender.append(dir.file("a.log"), "z\n"));
  ASSERT_TRUE(appender.append(dir.file("b.log"), "z\n"));
  ASSERT_TRUE(appender.append(dir.file("d.log"), "z\n"));
  ASSERT_TRUE(appender.remove(dir.file("d.log")).value());
  faults.phase("second");
  ASSERT_TRUE(appender.sync());
  EXPECT_EQ(synced_files(faults, "second"), (std::vector<std::string>{"a.log", "b.log"}));
  EXPECT_EQ(read_whole_file(dir.file("a.log")).value(), "x\nz\n");
  EXPECT_EQ(read_whole_file(dir.file("c.log")).value(), "x\ny\n");
}

TEST(LineAppender, ALogThatCannotBeForcedStaysOwed) {
  TempDir dir;
  FileCallFaults faults;
  LineAppender appender(/*max_open=*/1);
  ASSERT_TRUE(appender.append(dir.file("a.log"), "x\n"));
  ASSERT_TRUE(appender.append(dir.file("b.log"), "x\n"));  // "a.log" closed
  for (const char* failing : {"a.log", "b.log"}) {
    SCOPED_TRACE(failing);
    faults.refuse_all(FileCall::Sync, failing, EIO);
    faults.phase(std::string("failing ") + failing);
    const auto failed = appender.sync();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find(failing), std::string::npos) << failed.error();
    faults.allow_all();
    faults.phase(std::string("after ") + failing);
    ASSERT_TRUE(appender.sync());
    EXPECT_EQ(synced_files(faults, std::string("after ") + failing), std::vector<std::string>{failing});
    // What was owed and forced stays forced; only the next append owes again.
    ASSERT_TRUE(appender.append(dir.file("a.log"), "y\n"));
    ASSERT_TRUE(appender.append(dir.file("b.log"), "y\n"));
  }
}

TEST(LineAppender, NamesItMakesAndRemovesAreOwedToItsFolder) {
  TempDir dir;
  StoreFolder folder(dir.file("db/store"));
  LineAppender appender(64, 0600, &folder);
  FileCallFaults faults;
  // The folders synced by a sync of the folder's names, by name.
  auto synced = [&](const std::string& phase) {
    faults.phase(phase);
    EXPECT_TRUE(folder.sync_names());
    std::vector<std::string> out;
    for (const auto& call : faults.calls()) {
      if (call.phase == phase && call.kind == FileCall::FolderSync) out.push_back(call.file);
    }
    return out;
  };
  using Folders = std::vector<std::string>;
  EXPECT_EQ(synced("nothing written"), Folders{});
  ASSERT_TRUE(appender.append(folder.file("a.log"), "x\n"));
  EXPECT_EQ(synced("made"), (Folders{"store", "db"}));  // the folder's own name with the first
  ASSERT_TRUE(appender.append(folder.file("a.log"), "y\n"));
  EXPECT_EQ(synced("appended"), Folders{});
  ASSERT_TRUE(appender.remove(folder.file("a.log")).value());
  EXPECT_EQ(synced("removed"), Folders{"store"});
  EXPECT_FALSE(appender.remove(folder.file("a.log")).value());
  EXPECT_EQ(synced("nothing to remove"), Folders{});
}

TEST(LineAppender, ALogAnEarlierProcessMadeHasItsNameForcedWithTheFirstAppend) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("db/store"));
  std::ofstream(dir.file("db/store/a.log")) << "x\n";  // made, never synced
  StoreFolder folder(dir.file("db/store"));
  LineAppender appender(64, 0600, &folder);
  FileCallFaults faults;
  ASSERT_TRUE(appender.append(folder.file("a.log"), "y\n"));
  faults.phase("sync");
  ASSERT_TRUE(appender.sync());
  ASSERT_TRUE(folder.sync_names());
  EXPECT_EQ(synced_files(faults, "sync"), std::vector<std::string>{"a.log"});
  std::vector<std::string> folders;
  for (const auto& call : faults.calls()) {
    if (call.phase == "sync" && call.kind == FileCall::FolderSync) folders.push_back(call.file);
  }
  EXPECT_EQ(folders, (std::vector<std::string>{"store", "db"}));
}

}  // namespace
}  // namespace norvane::util
