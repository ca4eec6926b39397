// The crash-test observer: stopping the writer after k writes and simulating power cuts.
#include "io/page_write_faults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace norvane::io {
namespace {

class PageWriteFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() /
             ("page_write_faults_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".nvx"))
                .string();
    std::filesystem::remove(path_);
    auto file = MmapFile::create(path_);
    ASSERT_TRUE(file.has_value());
    file_.emplace(std::move(*file));
  }
  void TearDown() override {
    file_.reset();
    std::filesystem::remove(path_);
  }
  static std::vector<uint8_t> page_of(uint8_t fill) { return std::vector<uint8_t>(kPageSize, fill); }
  static uint8_t first_byte_of(const std::string& image, uint32_t page) {
    return static_cast<uint8_t>(image[static_cast<size_t>(page) * kPageSize]);
  }

  std::string path_;
  std::optional<MmapFile> file_;
};

TEST_F(PageWriteFaultsTest, StopAfterRefusesLaterWritesWithoutWriting) {
  PageWriteFaults faults(*file_);
  file_->set_observer(&faults);
  faults.stop_after(2);
  EXPECT_TRUE(file_->write_page(1, page_of(1)));
  EXPECT_TRUE(file_->write_page(2, page_of(2)));
  auto third = file_->write_page(3, page_of(3));
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().kind, IoErrorKind::Io);
  EXPECT_EQ(file_->page(3)[0], 0);
  faults.stop_after(std::nullopt);
  EXPECT_TRUE(file_->write_page(3, page_of(3)));
  EXPECT_EQ(faults.writes_seen(), 3u);
  file_->set_observer(nullptr);
}

TEST_F(PageWriteFaultsTest, PowerCutKeepsFlushedPagesAndChosenWrites) {
  ASSERT_TRUE(file_->write_page(1, page_of(10)));  // durable before the observer starts
  PageWriteFaults faults(*file_);
  file_->set_observer(&faults);
  ASSERT_TRUE(file_->write_page(1, page_of(11)));  // write 0
  ASSERT_TRUE(file_->write_page(2, page_of(20)));  // write 1
  ASSERT_TRUE(file_->write_page(1, page_of(12)));  // write 2
  ASSERT_TRUE(file_->write_page(5, page_of(50)));  // flushed below
  ASSERT_TRUE(file_->flush_pages(5, 1));
  EXPECT_EQ(faults.unflushed_writes(), 3u);

  struct Case {
    std::vector<bool> keep;
    uint8_t page1, page2;
  } cases[] = {
      {{false, false, false}, 10, 0},
      {{true, false, false}, 11, 0},
      {{true, true, true}, 12, 20},
      {{false, true, true}, 12, 20},
      {{true, true, false}, 11, 20},
  };
  for (const auto& c : cases) {
    const auto image = faults.power_cut_image([&](uint64_t i) { return c.keep[i]; });
    ASSERT_EQ(image.size(), file_->file_len());
    EXPECT_EQ(first_byte_of(image, 1), c.page1);
    EXPECT_EQ(first_byte_of(image, 2), c.page2);
    EXPECT_EQ(first_byte_of(image, 5), 50) << "flushed pages survive every cut";
  }
  ASSERT_TRUE(file_->flush());
  EXPECT_EQ(faults.unflushed_writes(), 0u);
  EXPECT_EQ(first_byte_of(faults.power_cut_image([](uint64_t) { return false; }), 1), 12);
  file_->set_observer(nullptr);
}

}  // namespace
}  // namespace norvane::io
