// A store's folder: made with its parents; the first sync after the store wrote anything
// makes its names and its own name durable, later ones only its names after they changed,
// and a sync that fails stays owed; a file is replaced through a temporary file forced
// before its rename; what a replacement cut short leaves is recognised by its name and
// removed.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/file_call_faults.h"
#include "support/temp_dir.h"
#include "util/atomic_file.h"
#include "util/store_folder.h"

namespace norvane::util {
namespace {

using norvane::testing::FileCallFaults;
using norvane::testing::TempDir;

// The calls of a step, as "<kind> <file>".
std::vector<std::string> calls_of(const FileCallFaults& faults, const std::string& phase) {
  std::vector<std::string> out;
  for (const auto& call : faults.calls()) {
    if (call.phase == phase) out.push_back(std::string(norvane::testing::call_name(call.kind)) + " " + call.file);
  }
  return out;
}

TEST(StoreFolder, SyncsItsNamesWhenTheyChangedAndItsOwnNameOnce) {
  TempDir dir;
  FileCallFaults faults;
  faults.phase("made");
  StoreFolder folder(dir.file("db/_graph"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("db/_graph")));
  EXPECT_EQ(calls_of(faults, "made"), (std::vector<std::string>{"make folder db", "make folder _graph"}));

  using Calls = std::vector<std::string>;
  struct Step {
    const char* name;
    std::function<void()> change;
    Calls synced;
  };
  const Step steps[] = {
      {"nothing written yet", [] {}, Calls{}},
      {"a file written",
       [&] { ASSERT_TRUE(folder.replace(folder.file("g.json"), std::string_view("{}"))); },
       Calls{"folder sync _graph", "folder sync db"}},
      {"nothing changed", [] {}, Calls{}},
      {"a file replaced",
       [&] { ASSERT_TRUE(folder.replace(folder.file("g.json"), std::string_view("{}"))); },
       Calls{"folder sync _graph"}},
      {"a file moved aside", [&] { ASSERT_TRUE(folder.move_aside(folder.file("g.json"))); }, Calls{"folder sync _graph"}},
      {"nothing to remove", [&] { ASSERT_FALSE(folder.remove(folder.file("g.json")).value()); }, Calls{}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    faults.phase(std::string(step.name) + " change");
    step.change();
    faults.phase(step.name);
    ASSERT_TRUE(folder.sync_names());
    EXPECT_EQ(calls_of(faults, step.name), step.synced);
  }
  // The replacement: a temporary file, its bytes, forced, then renamed over the name.
  const Calls replaced = calls_of(faults, "a file replaced change");
  ASSERT_EQ(replaced.size(), 4u);
  EXPECT_TRUE(replaced[0].starts_with("create g.json.tmp-"));
  EXPECT_TRUE(replaced[1].starts_with("write g.json.tmp-"));
  EXPECT_TRUE(replaced[2].starts_with("sync g.json.tmp-"));
  EXPECT_TRUE(replaced[3].starts_with("rename g.json.tmp-"));
}

TEST(StoreFolder, WhatAFailedSyncCouldNotForceStaysOwed) {
  struct Case {
    const char* failing;
    std::vector<std::string> retried;
  };
  const Case cases[] = {
      {"_vector", {"folder sync _vector", "folder sync db"}},  // nothing forced: both again
      {"db", {"folder sync db"}},                              // the folder's own name only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    TempDir dir;
    StoreFolder folder(dir.file("db/_vector"));
    ASSERT_TRUE(folder.replace(folder.file("_vector_collections.json"), std::string_view("{}")));
    FileCallFaults faults;
    faults.refuse_all(FileCall::FolderSync, c.failing, EIO);
    const auto failed = folder.sync_names();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("Input/output error"), std::string::npos) << failed.error();
    faults.allow_all();
    faults.phase("again");
    ASSERT_TRUE(folder.sync_names());
    EXPECT_EQ(calls_of(faults, "again"), c.retried);
  }
}

TEST(StoreFolder, RemovesOnlyTheTemporaryFilesOfItsOwnFiles) {
  TempDir dir;
  StoreFolder folder(dir.file("_streaming"));
  const std::string leftovers[] = {"_stream_defs.json.tmp-12-0", "_stream_t.ndjson.tmp-4096-17"};
  const std::string kept[] = {"_stream_defs.json", "_stream_defs.json.corrupt-1700000000", "_stream_defs.json.tmp-",
                              "_stream_defs.json.tmp-12-", "_stream_defs.json.tmp-x-0", "notes.tmp-12-0",
                              "_stream_defs.json.tmp-12-0.old"};
  for (const auto& name : leftovers) std::ofstream(folder.file(name)) << "x";
  for (const auto& name : kept) std::ofstream(folder.file(name)) << "x";
  folder.remove_leftover_temporaries("_stream_");
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(folder.file(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(folder.file(name))) << name;
}

}  // namespace
}  // namespace norvane::util
