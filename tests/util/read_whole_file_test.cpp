// Reading whole files: regular files only, opened without blocking, read up to the size
// they had when opened.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/deadline.h"
#include "support/temp_dir.h"
#include "util/atomic_file.h"

namespace norvane::util {
namespace {

using norvane::testing::TempDir;

TEST(ReadWholeFile, ReadsRegularFilesAndRefusesEverythingElse) {
  TempDir dir;
  const std::string regular = dir.file("data.bin");
  std::ofstream(regular, std::ios::binary) << std::string("a\0b", 3);
  const std::string empty = dir.file("empty.bin");
  std::ofstream(empty, std::ios::binary).flush();
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Only a missing file is Missing: the stores load a missing file as an empty one but
  // set aside any other they cannot read.
  const struct {
    std::string path;
    std::string expected;  // the bytes, or the start of the error text
    bool ok;
    FileErrorKind kind = FileErrorKind::Unreadable;
  } cases[] = {
      {regular, std::string("a\0b", 3), true},
      {empty, "", true},
      {dir.file("missing.bin"), "not found: ", false, FileErrorKind::Missing},
      {dir.file("missing_dir/x.bin"), "not found: ", false, FileErrorKind::Missing},
      {fifo, "not a regular file: ", false},
      {"/dev/zero", "not a regular file: ", false},
      {dir.file(""), "not a regular file: ", false},
  };
  for (const auto& c : cases) {
    auto outcome = norvane::testing::finishes_within(10, [&] {
      auto bytes = read_whole_file(c.path);
      if (bytes) return "ok:" + *bytes;
      return std::string(bytes.error().kind == FileErrorKind::Missing ? "missing " : "unreadable ") +
             "error:" + bytes.error().message;
    });
    ASSERT_TRUE(outcome.has_value()) << c.path;
    if (c.ok) {
      EXPECT_EQ(*outcome, "ok:" + c.expected) << c.path;
    } else {
      const std::string kind = c.kind == FileErrorKind::Missing ? "missing " : "unreadable ";
      EXPECT_THAT(*outcome, ::testing::StartsWith(kind + "error:" + c.expected)) << c.path;
    }
  }
}

}  // namespace
}  // namespace norvane::util
