// The crash-test observer: stopping the writer after k writes and simulating power cuts.
#include "support/page_write_faults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace norvane::io {
namespace {

using norvane::testing::PageWriteFaults;

class PageWriteFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() /
             ("page_write_faults_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".nvx"))
                .string();
    // A file left by an earlier run of the same test is removed first, because MmapFile::create
    // refuses a path that already exists.
    std::filesystem::remove(path_);
    auto file = MmapFile::create(path_);
    ASSERT_TRUE(file.has_value());
    file_.emplace(std::move(*file));
  }
  // The optional is reset first, which closes the mapped file, and only then is the path deleted.
  void TearDown() override {
    file_.reset();
    std::filesystem::remove(path_);
  }
  static std::vector<uint8_t> page_of(uint8_t fill) { return std::vector<uint8_t>(kPageSize, fill); }
  // Returns the first byte of a page inside a whole-file image. Page 2 starts at offset 2 * 4096 =
  // 8192. The page number is widened to size_t before the multiply.
  static uint8_t first_byte_of(const std::string& image, uint32_t page) {
    return static_cast<uint8_t>(image[static_cast<size_t>(page) * kPageSize]);
  }

  std::string path_;
  std::optional<MmapFile> file_;
};

TEST_F(PageWriteFaultsTest, StopAfterRefusesLaterWritesWithoutWriting) {
  // PageWriteFaults is built over the open file and then installed as its observer. The closing
  // set_observer(nullptr) detaches it before TearDown closes the file.
  PageWriteFaults faults(*file_);
  file_->set_observer(&faults);
  for (uint8_t page = 1; page <= 3; ++page) ASSERT_TRUE(file_->write_page(page, page_of(page)));
  // stop_after(2) lets the flush's first two writes through, pages 1 and 2, and refuses the third.
  // Page 3 therefore stays unstored and the flush reports an Io error.
  faults.stop_after(2);
  auto flushed = file_->flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().kind, IoErrorKind::Io);
  EXPECT_EQ(file_->stored_page(2)[0], 2);
  EXPECT_EQ(file_->stored_page(3)[0], 0);
  faults.stop_after(std::nullopt);
  EXPECT_TRUE(file_->flush());
  EXPECT_EQ(file_->stored_page(3)[0], 3);
  // The count is 2 + 3: two writes got through in the refused flush, and the retry wrote pages 1,
  // 2 and 3 again.
  EXPECT_EQ(faults.writes_seen(), 5u) << "the second flush writes every dirty page again";
  file_->set_observer(nullptr);
}

TEST_F(PageWriteFaultsTest, PowerCutKeepsSyncedPagesAndChosenWrites) {
  ASSERT_TRUE(file_->write_page(1, page_of(10)));
  ASSERT_TRUE(file_->flush());  // durable before the observer starts
  PageWriteFaults faults(*file_);
  file_->set_observer(&faults);
  ASSERT_TRUE(file_->write_page(5, page_of(50)));
  ASSERT_TRUE(file_->flush());  // synced
  ASSERT_TRUE(file_->write_page(1, page_of(11)));
  ASSERT_TRUE(file_->write_page(2, page_of(20)));
  faults.stop_after(1);
  ASSERT_FALSE(file_->flush());  // write 0: page 1 = 11; page 2 refused, no sync
  ASSERT_TRUE(file_->write_page(1, page_of(12)));
  faults.stop_after(1);
  ASSERT_FALSE(file_->flush());  // write 1: page 1 = 12; page 2 refused again
  // Writes 0 (page 1 = 11) and 1 (page 1 = 12) were never followed by a sync. A power cut may keep
  // or drop each of them.
  EXPECT_EQ(faults.unflushed_writes(), 2u);

  struct Case {
    std::vector<bool> keep;
    uint8_t page1;
  } cases[] = {
      {{false, false}, 10},
      {{true, false}, 11},
      {{true, true}, 12},
      {{false, true}, 12},
  };
  for (const auto& c : cases) {
    // The predicate receives each unsynced write's index and keeps it or drops it. For {false,
    // true} only write 1 lands, so page 1 reads 12. Dropping both falls back to the synced 10.
    const auto image = faults.power_cut_image([&](uint64_t i) { return c.keep[i]; });
    ASSERT_EQ(image.size(), file_->file_len());
    EXPECT_EQ(first_byte_of(image, 1), c.page1);
    EXPECT_EQ(first_byte_of(image, 2), 0) << "a refused write never happened";
    EXPECT_EQ(first_byte_of(image, 5), 50) << "synced pages survive every cut";
  }
  faults.stop_after(std::nullopt);
  ASSERT_TRUE(file_->flush());
  EXPECT_EQ(faults.unflushed_writes(), 0u);
  // Once a flush has completed with its sync, nothing is left unsynced. Even a cut that drops
  // every write still shows the flushed pages.
  const auto after = faults.power_cut_image([](uint64_t) { return false; });
  EXPECT_EQ(first_byte_of(after, 1), 12);
  EXPECT_EQ(first_byte_of(after, 2), 20);
  file_->set_observer(nullptr);
}

}  // namespace
}  // namespace norvane::io
