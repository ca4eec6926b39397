// Shared fixture of the B-tree tests: a fresh page file in a temporary directory, a tree on
// it, a reference model of the newest value per key, and helpers that damage pages.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "io/mmap_file.h"
#include "storage/btree/page_codec.h"
#include "storage/btree/paged_btree.h"

namespace norvane::storage::btree::testing {

class BTreeFixture : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = scratch_root() /
           ("btree_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "db.nvx").string();
    fresh_file();
  }

  // Splits flush their new pages; on a memory file system that costs nothing, so the tests
  // run there when one is available.
  static std::filesystem::path scratch_root() {
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) return "/dev/shm";
    return std::filesystem::temp_directory_path();
  }

  // Replaces the file with a new empty one and the tree with an empty tree.
  void fresh_file() {
    file_.reset();
    std::filesystem::remove(path_);
    auto file = io::MmapFile::create(path_);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    file_.emplace(std::move(*file));
    tree_ = PagedBTree();
    model_.clear();
  }
  void TearDown() override {
    file_.reset();
    std::filesystem::remove_all(dir_);
  }

  io::MmapFile& file() { return *file_; }

  // Inserts into the tree and the model; fails the test on an error.
  void put(const std::string& key, const std::string& value) {
    auto done = tree_.insert(file(), key, value);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    if (value == kTombstone) {
      model_.erase(key);
    } else {
      model_[key] = value;
    }
  }

  // Every model key reads back with its newest value, and a full scan equals the model.
  void expect_matches_model(const PagedBTree& tree) {
    for (const auto& [key, value] : model_) {
      auto got = tree.get(file(), key);
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      ASSERT_TRUE(got->has_value()) << "missing " << key;
      ASSERT_EQ(**got, value) << "stale value for " << key;
    }
    auto all = tree.scan_live_records(file(), "");
    ASSERT_TRUE(all.has_value()) << all.error().to_string();
    std::vector<KeyValue> expected(model_.begin(), model_.end());
    ASSERT_EQ(all->size(), expected.size());
    EXPECT_TRUE(*all == expected);
    EXPECT_TRUE(tree.check_structure(file()).ok());
  }

  // Rewrites page `page` through `edit` on its decoded form, with a correct CRC.
  template <class Edit>
  void patch_page(uint32_t page, Edit&& edit) {
    // A cached page gets its checksum only when flushed: seal a copy to decode it.
    std::vector<uint8_t> image(file().page(page).begin(), file().page(page).end());
    seal_page(image);
    auto decoded = BTreePage::decode(page, image);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    edit(*decoded);
    ASSERT_TRUE(file().write_page(page, decoded->encode()));
  }

  // Writes the cached pages to the file and maps it afresh, as a new process would see it
  // (no page verified yet).
  void flush_and_reopen() {
    ASSERT_TRUE(file().flush().has_value());
    file_.reset();
    auto reopened = io::MmapFile::open(path_);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
    file_.emplace(std::move(*reopened));
  }
  // Flips bits of one stored byte behind the engine's back (a disk that changed a page).
  void damage_on_disk(uint32_t page, size_t offset, uint8_t flip) {
    ASSERT_NO_FATAL_FAILURE(flush_and_reopen());
    file_.reset();
    std::fstream io(path_, std::ios::in | std::ios::out | std::ios::binary);
    const auto at = static_cast<std::streamoff>(static_cast<uint64_t>(page) * kPageSize + offset);
    io.seekg(at);
    char byte = 0;
    io.get(byte);
    io.seekp(at);
    io.put(static_cast<char>(byte ^ flip));
    io.close();
    auto reopened = io::MmapFile::open(path_);
    ASSERT_TRUE(reopened.has_value());
    file_.emplace(std::move(*reopened));
  }

  // Zero-padded keys that sort like their numbers.
  static std::string fmt_key(int n) {
    std::string digits = std::to_string(n);
    return "key" + std::string(6 - digits.size(), '0') + digits;
  }

  static void store_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
  static uint32_t load_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }

  std::filesystem::path dir_;
  std::string path_;
  std::optional<io::MmapFile> file_;
  PagedBTree tree_;
  std::map<std::string, std::string> model_;
};

}  // namespace norvane::storage::btree::testing
