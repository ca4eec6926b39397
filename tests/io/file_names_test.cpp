// Names of the page file: the move of a new file to its name, which never replaces one;
// what an unfinished create left under the temporary name, cleared only when no create
// holds it; and the listener's refusal of a system call, which fails the call unmade.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "io/file_events.h"
#include "io/mmap_file.h"
#include "io/unfinished_create.h"
#include "support/file_call_faults.h"
#include "support/temp_dir.h"
#include "util/unique_fd.h"

namespace norvane::io {
namespace {

using norvane::testing::TempDir;

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(FileNames, AMoveNeverReplacesAName) {
  TempDir dir;
  const std::string from = dir.file("db.nvx.creating");
  const std::string to = dir.file("db.nvx");
  auto file = MmapFile::create(from);
  ASSERT_TRUE(file.has_value());
  write(to, "someone else's");
  auto refused = file->move_to(to);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_errno, EEXIST);
  EXPECT_EQ(refused.error().kind, IoErrorKind::NameTaken);
  EXPECT_EQ(read(to), "someone else's");
  EXPECT_EQ(file->path(), from);
  std::filesystem::remove(to);
  ASSERT_TRUE(file->move_to(to));
  EXPECT_EQ(file->path(), to);
  EXPECT_FALSE(std::filesystem::exists(from));
  EXPECT_EQ(std::filesystem::file_size(to), kNewFileBytes);
}

TEST(FileNames, OnlyWhatADeadCreateLeftIsCleared) {
  struct Case {
    const char* name;
    // Puts something under the temporary name of `database`; may hold what must stay held.
    std::function<void(const std::string& database, const std::string& temporary, std::optional<util::UniqueFd>& held,
                       std::optional<MmapFile>& open)>
        leave;
    UnfinishedCreate answer;
    bool removed;
  };
  const Case cases[] = {
      {"nothing", [](auto&, auto&, auto&, auto&) {}, UnfinishedCreate::None, false},
      {"an empty file nobody holds", [](auto&, const std::string& t, auto&, auto&) { write(t, ""); },
       UnfinishedCreate::None, true},
      {"a new file nobody holds",
       [](auto&, const std::string& t, auto&, auto&) { write(t, std::string(kNewFileBytes, '\0')); },
       UnfinishedCreate::None, true},
      {"a new file a running create holds",
       [](auto&, const std::string& t, std::optional<util::UniqueFd>& held, auto&) {
         write(t, std::string(kNewFileBytes, '\0'));
         held.emplace(::open(t.c_str(), O_RDONLY | O_CLOEXEC));
         ASSERT_EQ(::flock(held->get(), LOCK_EX | LOCK_NB), 0);
       },
       UnfinishedCreate::Running, false},
      {"a file of another length", [](auto&, const std::string& t, auto&, auto&) { write(t, "notes"); },
       UnfinishedCreate::Foreign, false},
      {"a symbolic link",
       [](const std::string& d, const std::string& t, auto&, auto&) {
         write(d + ".target", "");
         std::filesystem::create_symlink(d + ".target", t);
       },
       UnfinishedCreate::Foreign, false},
      {"a folder", [](auto&, const std::string& t, auto&, auto&) { std::filesystem::create_directory(t); },
       UnfinishedCreate::Foreign, false},
      // A move made of a second name and a removal, cut between the two, on a database
      // that is open now: only the second name goes.
      {"a second name of the open database file",
       [](const std::string& d, const std::string& t, auto&, std::optional<MmapFile>& open) {
         auto made = MmapFile::create(d);
         ASSERT_TRUE(made.has_value());
         open.emplace(std::move(*made));
         ASSERT_EQ(::link(d.c_str(), t.c_str()), 0);
       },
       UnfinishedCreate::None, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string database = dir.file("db.nvx");
    const std::string temporary = creating_path_of(database);
    std::optional<util::UniqueFd> held;
    std::optional<MmapFile> open;
    c.leave(database, temporary, held, open);
    const bool was_there = std::filesystem::is_symlink(temporary) || std::filesystem::exists(temporary);
    auto cleared = clear_unfinished_create(database);
    ASSERT_TRUE(cleared.has_value()) << cleared.error().message;
    EXPECT_EQ(*cleared, c.answer);
    const bool there = std::filesystem::is_symlink(temporary) || std::filesystem::exists(temporary);
    EXPECT_EQ(there, was_there && !c.removed);
    if (open) {
      EXPECT_EQ(std::filesystem::file_size(database), kNewFileBytes) << "the database stays";
    }
  }
}

// The listener refuses one call: it fails with the listener's number and is not made.
TEST(FileNames, ARefusedCallFailsUnmade) {
  TempDir dir;
  const std::string path = dir.file("db.nvx");
  {
    norvane::testing::FileCallFaults faults;
    faults.refuse(0, EACCES);
    auto refused = MmapFile::create(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_errno, EACCES);
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  auto file = MmapFile::create(path);
  ASSERT_TRUE(file.has_value());
  std::vector<uint8_t> page(kPageSize, 0x5a);
  ASSERT_TRUE(file->write_page(1, page));
  {
    norvane::testing::FileCallFaults faults;
    faults.refuse(0, ENOSPC);
    auto refused = file->flush();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_errno, ENOSPC);
    ASSERT_EQ(faults.calls().size(), 1u);
    EXPECT_EQ(faults.calls()[0].kind, FileCall::Write);
    EXPECT_EQ(read(path), std::string(kNewFileBytes, '\0')) << "nothing written";
  }
  ASSERT_TRUE(file->flush());  // the dirty page was kept for this one
  EXPECT_EQ(read(path).substr(kPageSize, 4), "ZZZZ");
  {
    norvane::testing::FileCallFaults faults;
    faults.refuse(0, EIO);
    EXPECT_EQ(rename_without_replacing(path, dir.file("moved.nvx")).value(), EIO);
    EXPECT_FALSE(std::filesystem::exists(dir.file("moved.nvx")));
  }
  {
    norvane::testing::FileCallFaults faults;
    faults.refuse(0, EROFS);
    EXPECT_EQ(remove_name(path).value(), EROFS);
  }
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace norvane::io
