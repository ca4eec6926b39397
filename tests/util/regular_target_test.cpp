// Replacing only regular files: the check of a target path, and the atomic writer that
// makes it before the temporary file exists and again right before the rename.
#include "util/regular_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "support/special_files.h"
#include "support/temp_dir.h"
#include "util/atomic_file.h"

namespace norvane::util {
namespace {

using norvane::testing::SpecialKind;
using norvane::testing::TempDir;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t entries_in(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(RegularTarget, RefusesWhatARenameWouldReplaceWrongly) {
  TempDir dir;
  for (SpecialKind kind : norvane::testing::all_special_kinds()) {
    const std::string path = dir.file(norvane::testing::special_kind_name(kind));
    if (auto made = norvane::testing::make_special_file(kind, path); !made) {
      std::cout << "not tested: " << made.error() << "\n";  // no right to make device nodes
      continue;
    }
    EXPECT_EQ(refuse_non_regular_target(path), path + " " + norvane::testing::special_kind_phrase(kind) +
                                                   ", not a regular file");
  }

  const std::string regular = dir.file("regular");
  std::ofstream(regular) << "x";
  const std::string link_to_regular = dir.file("link-to-regular");
  ASSERT_EQ(::symlink(regular.c_str(), link_to_regular.c_str()), 0);
  const std::string dangling = dir.file("dangling");
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dangling.c_str()), 0);
  for (const std::string& fine : {dir.file("missing"), regular, link_to_regular, dangling}) {
    EXPECT_EQ(refuse_non_regular_target(fine), std::nullopt) << fine;
  }
}

TEST(RegularTarget, AtomicWriterLeavesASpecialTargetAlone) {
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  bool filled = false;
  auto written = write_file_atomic_with(fifo, {.regular_target_only = true}, [&](int) {
    filled = true;
    return std::expected<void, std::string>();
  });
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), fifo + " is a FIFO, not a regular file");
  EXPECT_FALSE(filled) << "refused before any temporary file is made";
  EXPECT_EQ(norvane::testing::identity_of(fifo).type, static_cast<mode_t>(S_IFIFO));

  // Without the option the writer replaces whatever is there, as the stores' own files want.
  ASSERT_TRUE(write_file_atomic(fifo, "data").has_value());
  EXPECT_EQ(read_text(fifo), "data");
}

// The target checked at the start can be swapped while the bytes are written; the check
// right before the rename still refuses it and leaves no temporary file.
TEST(RegularTarget, TargetSwappedForAFifoDuringTheWriteIsNotReplaced) {
  TempDir dir;
  const std::string target = dir.file("backup.bin");
  std::ofstream(target) << "previous";
  auto written = write_file_atomic_with(target, {.regular_target_only = true}, [&](int fd) {
    if (::unlink(target.c_str()) != 0 || ::mkfifo(target.c_str(), 0600) != 0) {
      return std::expected<void, std::string>(std::unexpected(std::string("swap failed")));
    }
    return write_all(fd, "new bytes");
  });
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), target + " is a FIFO, not a regular file");
  EXPECT_EQ(norvane::testing::identity_of(target).type, static_cast<mode_t>(S_IFIFO));
  EXPECT_EQ(entries_in(dir.path()), 1u) << "the temporary file is removed";
}

}  // namespace
}  // namespace norvane::util
