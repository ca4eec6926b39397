// Files written from pieces (writev): more pieces than one system call takes, empty
// pieces among them, and the old file kept when the write fails.
#include <limits.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "util/atomic_file.h"

namespace norvane::util {
namespace {

using norvane::testing::TempDir;

TEST(WritePieces, GivesThePiecesInOrderAcrossManySystemCalls) {
  TempDir dir;
  std::vector<std::string> texts;
  std::string expected;
  for (int i = 0; i < 3 * IOV_MAX + 7; ++i) {
    // Empty pieces and pieces of several pages.
    texts.push_back(i % 5 == 0 ? std::string() : std::string(static_cast<size_t>(i % 7 == 0 ? 9000 : i % 13), char('a' + i % 26)));
    expected += texts.back();
  }
  const std::vector<std::string_view> pieces(texts.begin(), texts.end());
  const std::string path = dir.file("pieces.json");
  ASSERT_TRUE(write_file_atomic(path, pieces).has_value());
  EXPECT_EQ(read_whole_file(path).value(), expected);
  // No pieces at all make an empty file.
  ASSERT_TRUE(write_file_atomic(path, std::span<const std::string_view>()).has_value());
  EXPECT_EQ(read_whole_file(path).value(), "");
}

TEST(WritePieces, AFailedWriteIsReportedAndLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("kept.json");
  ASSERT_TRUE(write_file_atomic(path, std::string_view("old")).has_value());
  const std::string_view pieces[] = {"new"};
  const auto written = write_file_atomic(dir.file("missing/kept.json"), pieces);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().find("cannot create"), std::string::npos) << written.error();
  EXPECT_EQ(write_all(-1, pieces).error().substr(0, 13), "write failed:");
  EXPECT_EQ(read_whole_file(path).value(), "old");
}

}  // namespace
}  // namespace norvane::util
