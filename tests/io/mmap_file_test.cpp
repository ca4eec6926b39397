// The page file: creation, bounds of page writes, growth and its cap, the page cache in
// front of the file and the order in which a flush writes it and its copy out.
#include "io/mmap_file.h"

#include <fmt/format.h>

#include "io/file_events.h"
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sanitizer_build.h"

namespace norvane::io {
namespace {

class MmapFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("mmap_file_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "db.nvx").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  MmapFile created() {
    auto file = MmapFile::create(path_);
    EXPECT_TRUE(file.has_value()) << (file ? "" : file.error().message);
    return std::move(*file);
  }

  static std::vector<uint8_t> page_of(uint8_t fill, size_t size = kPageSize) { return std::vector<uint8_t>(size, fill); }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(MmapFileTest, CreateMakesHundredZeroPagesWithOwnerOnlyMode) {
  auto file = created();
  EXPECT_EQ(file.file_len(), 409'600u);
  EXPECT_EQ(file.page_count(), 100u);
  auto bytes = file.bytes();
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MmapFileTest, CreateRefusesAnExistingFileAndLeavesItAlone) {
  {
    auto file = created();
    ASSERT_TRUE(file.write_page(1, page_of(7)));
    ASSERT_TRUE(file.flush());
  }
  auto again = MmapFile::create(path_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, IoErrorKind::Io);
  auto reopened = MmapFile::open(path_);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->page(1)[0], 7);
}

TEST_F(MmapFileTest, OpenNeverCreates) {
  auto file = MmapFile::open(path_);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind, IoErrorKind::Io);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(MmapFileTest, OpenMapsWholeFileOfAnyLength) {
  { auto file = created(); }
  std::filesystem::resize_file(path_, 5000);
  auto file = MmapFile::open(path_);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->file_len(), 5000u);
  EXPECT_EQ(file->page_count(), 1u);
  EXPECT_EQ(file->page(0).size(), kPageSize);
  EXPECT_TRUE(file->page(1).empty()) << "a partial last page is not a page";
}

TEST_F(MmapFileTest, WritePageChecksSizeAndBounds) {
  auto file = created();
  struct Case {
    uint32_t page;
    size_t size;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {99, kPageSize, nullptr},
      {100, kPageSize, "Page 100 out of bounds"},
      {0xffffffffu, kPageSize, "Page 4294967295 out of bounds"},
      {1, 4095, "Page data must be exactly 4096 bytes"},
      {1, 4097, "Page data must be exactly 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto written = file.write_page(c.page, page_of(0x5a, c.size));
    if (c.error == nullptr) {
      EXPECT_TRUE(written.has_value());
      EXPECT_EQ(file.page(c.page)[4095], 0x5a) << "reads see a written page at once";
      EXPECT_EQ(file.stored_page(c.page)[4095], 0) << "the file sees it at the next flush";
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), IoError::io(c.error));
    }
  }
  EXPECT_EQ(file.page(1)[0], 0) << "refused writes leave the file untouched";
}

TEST_F(MmapFileTest, GrowExtendsMappingAndKeepsContent) {
  auto file = created();
  ASSERT_TRUE(file.write_page(99, page_of(3)));
  ASSERT_FALSE(file.write_page(100, page_of(4)));
  ASSERT_TRUE(file.grow(413'696));
  EXPECT_EQ(file.file_len(), 413'696u);
  ASSERT_TRUE(file.write_page(100, page_of(4)));
  // Growth beyond the reserved address space (16 GiB, here a sparse file) remaps; earlier
  // pages stay readable.
  constexpr uint64_t kBeyondReservation = 17ull << 30;
  ASSERT_TRUE(file.grow(kBeyondReservation));
  EXPECT_EQ(file.page(99)[0], 3);
  EXPECT_EQ(file.page(100)[0], 4);
  ASSERT_TRUE(file.write_page(file.page_count() - 1, page_of(9)));
  ASSERT_TRUE(file.flush());
  ASSERT_TRUE(file.sync());
  { MmapFile closed = std::move(file); }  // one handle per file: close before reopening
  auto reopened = MmapFile::open(path_);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->file_len(), kBeyondReservation);
  EXPECT_EQ(reopened->page(reopened->page_count() - 1)[0], 9);
}

// A process whose address space is limited (a host's RLIMIT_AS) cannot reserve the
// generous mapping: the file still opens, grows and reads, with a mapping of its own size.
// The sanitizers reserve the whole address space themselves, so this runs without them.
TEST_F(MmapFileTest, LimitedAddressSpaceStillMapsTheFile) {
#if defined(NORVANE_ADDRESS_SANITIZER) || defined(NORVANE_THREAD_SANITIZER)
  GTEST_SKIP() << "the sanitizers need the whole address space";
#else
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Room for the process as it is and a few GiB, far less than the usual reservation.
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlimit limit{static_cast<rlim_t>(pages) * 4096 + (4ull << 30), static_cast<rlim_t>(pages) * 4096 + (4ull << 30)};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    auto file = MmapFile::create(path_);
    if (!file) ::_exit(3);
    if (!file->grow(100ull << 20) || !file->write_page(file->page_count() - 1, page_of(7)) || !file->flush()) ::_exit(4);
    { MmapFile closed = std::move(*file); }
    auto reopened = MmapFile::open(path_);
    if (!reopened || reopened->page(reopened->page_count() - 1)[0] != 7) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST_F(MmapFileTest, GrowNeverShrinksAndRefusesBeyondHundredGiB) {
  auto file = created();
  ASSERT_TRUE(file.grow(4096));
  EXPECT_EQ(file.file_len(), 409'600u);
  auto refused = file.grow(107'374'186'496ull);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), IoError::validation("Cannot grow database file beyond 100 GB (requested 100 GB). Split the "
                                                 "data across multiple databases or upgrade storage."));
  EXPECT_EQ(file.file_len(), 409'600u);
  EXPECT_EQ(std::filesystem::file_size(path_), 409'600u);
}

TEST_F(MmapFileTest, GrowToExactlyHundredGiBIsAllowed) {
  auto file = created();
  auto grown = file.grow(kMaxFileBytes);
  if (!grown) GTEST_SKIP() << "file system refuses a 100 GiB sparse file: " << grown.error().message;
  EXPECT_EQ(file.file_len(), kMaxFileBytes);
  ASSERT_TRUE(file.write_page(file.page_count() - 1, page_of(1)));
}

// Records the writes and syncs a flush makes, in order: "w<page>" or "sync".
class FlushRecorder : public PageWriteObserver {
 public:
  IoResult<void> before_write(uint32_t page, std::span<const uint8_t> image) override {
    if (refuse_from_ && events_.size() >= *refuse_from_) return std::unexpected(IoError::io("refused"));
    events_.push_back(fmt::format("w{}:{}", page, static_cast<unsigned>(image[0])));
    return {};
  }
  void after_flush(uint32_t, uint32_t) override { events_.push_back("sync"); }
  std::vector<std::string> events_;
  std::optional<size_t> refuse_from_;
};

// What the page file and its double-write file go through, in order: "w<page>:<first
// byte>" and "sync" for the page file, "copy w@<offset>" and "copy sync" for the copy.
class FlushEvents : public FileEvents {
 public:
  explicit FlushEvents(std::string db) : db_(std::move(db)) { set_file_events(this); }
  ~FlushEvents() override { set_file_events(nullptr); }
  void wrote(const std::string& path, uint64_t offset, std::span<const uint8_t> bytes) override {
    if (path == db_) {
      events.push_back(fmt::format("w{}:{}", offset / kPageSize, static_cast<unsigned>(bytes[0])));
    } else {
      events.push_back(fmt::format("copy w@{}", offset));
    }
  }
  void synced(const std::string& path) override { events.push_back(path == db_ ? "sync" : "copy sync"); }
  void resized(const std::string&, uint64_t) override {}
  void created(const std::string&) override {}
  void folder_synced(const std::string&) override {}
  std::vector<std::string> events;

 private:
  std::string db_;
};

// Step 1 (new pages behind an interim page 0) is durable before the copy is committed, and
// the copy before any page is overwritten in place; then every in-place page, page 0
// among them, goes out in one pass with one sync.
TEST_F(MmapFileTest, FlushWritesNewPagesThenTheCopyThenEveryPageInPlaceInOnePass) {
  auto file = created();
  ASSERT_TRUE(file.grow(102 * kPageSize));
  auto copy_file = DoubleWriteFile::create(path_ + ".dwb");
  ASSERT_TRUE(copy_file.has_value());
  file.attach_double_write(std::move(*copy_file), 42);
  FlushEvents recorder(path_);
  // Pages 100 and 101 are new since the last flush (the file had 100 pages at create).
  ASSERT_TRUE(file.write_page(0, page_of(1), PageRank::Inner));
  ASSERT_TRUE(file.write_page(6, page_of(6), PageRank::Inner));
  ASSERT_TRUE(file.write_page(101, page_of(101), PageRank::Leaf));
  ASSERT_TRUE(file.write_page(5, page_of(5), PageRank::Leaf));
  ASSERT_TRUE(file.write_page(100, page_of(100), PageRank::Inner));
  const auto interim = page_of(9);
  auto report = file.flush(interim, {1});
  ASSERT_TRUE(report.has_value());
  // The copy's region (directory page, then the images of pages 0, 5 and 6) goes out first.
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"copy w@4096", "copy w@8192", "copy w@12288", "copy w@16384", "w0:9", "w100:100",
                                      "w101:101", "sync", "copy sync", "copy w@0", "copy sync", "w0:1", "w5:5", "w6:6",
                                      "sync"}));
  EXPECT_EQ(report->pages_written, 6u);
  EXPECT_EQ(report->data_syncs, 2u);
  EXPECT_EQ(report->double_write_pages, 3u);
  EXPECT_EQ(report->double_write_syncs, 2u);
  EXPECT_EQ(file.dirty_pages(), 0u);
  EXPECT_EQ(file.stored_page(0)[0], 1) << "the real page 0 replaces the interim one";
  EXPECT_EQ(file.stored_page(101)[0], 101);
  auto copy = DoubleWriteFile::open(path_ + ".dwb")->read(42);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->state, DoubleWriteFile::State::Whole);
  EXPECT_EQ(copy->flush, 1u);
  std::vector<uint32_t> copied, fresh;
  for (const auto& e : copy->copied) copied.push_back(e.page);
  for (const auto& e : copy->fresh) fresh.push_back(e.page);
  EXPECT_EQ(copied, (std::vector<uint32_t>{0, 5, 6}));
  EXPECT_EQ(fresh, (std::vector<uint32_t>{100, 101}));

  // After that flush, 100 and 101 are old pages: they are overwritten in place, in the one
  // pass, and the copy's next region keeps clear of the one in force.
  // Page 0 is in every flush that keeps a copy: the copy brings the file to its flush.
  recorder.events.clear();
  ASSERT_TRUE(file.write_page(101, page_of(7), PageRank::Inner));
  ASSERT_TRUE(file.write_page(100, page_of(8), PageRank::Leaf));
  ASSERT_TRUE(file.write_page(0, page_of(2), PageRank::Inner));
  auto second = file.flush(interim, {2});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"copy w@20480", "copy w@24576", "copy w@28672", "copy w@32768", "w0:9", "sync",
                                      "copy sync", "copy w@0", "copy sync", "w0:2", "w100:8", "w101:7", "sync"}));
  EXPECT_EQ(second->data_syncs, 2u);
  recorder.events.clear();
  ASSERT_TRUE(file.flush(interim, {3}));
  EXPECT_TRUE(recorder.events.empty()) << "nothing dirty, nothing written";
}

TEST_F(MmapFileTest, FailedFlushKeepsEveryDirtyPageForTheNextOne) {
  auto file = created();
  FlushRecorder recorder;
  file.set_observer(&recorder);
  ASSERT_TRUE(file.write_page(3, page_of(3)));
  ASSERT_TRUE(file.write_page(4, page_of(4)));
  ASSERT_TRUE(file.write_page(9, page_of(9), PageRank::Inner));
  recorder.refuse_from_ = 1;
  ASSERT_FALSE(file.flush().has_value());
  EXPECT_EQ(file.dirty_pages(), 3u);
  EXPECT_EQ(file.page(4)[0], 4);
  EXPECT_EQ(file.stored_page(4)[0], 0);
  EXPECT_EQ(file.stored_page(9)[0], 0) << "the pass stops at the refused write";
  recorder.refuse_from_.reset();
  recorder.events_.clear();
  ASSERT_TRUE(file.flush());
  EXPECT_EQ(recorder.events_, (std::vector<std::string>{"w3:3", "w4:4", "w9:9", "sync"}));
  file.set_observer(nullptr);
  { MmapFile closing = std::move(file); }  // releases the file's lock
  auto reopened = MmapFile::open(path_);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->page(3)[0], 3);
  EXPECT_EQ(reopened->page(9)[0], 9);
}

TEST_F(MmapFileTest, EditInPlaceStartsFromTheStoredImage) {
  auto file = created();
  ASSERT_TRUE(file.write_page(2, page_of(4)));
  ASSERT_TRUE(file.flush());
  auto image = file.page_for_update(2, PageRank::Leaf);
  ASSERT_EQ(image.size(), kPageSize);
  EXPECT_EQ(image[100], 4);
  image[100] = 5;
  EXPECT_EQ(file.page(2)[100], 5);
  EXPECT_EQ(file.stored_page(2)[100], 4);
  EXPECT_TRUE(file.page_for_update(100, PageRank::Leaf).empty());
}

}  // namespace
}  // namespace norvane::io
