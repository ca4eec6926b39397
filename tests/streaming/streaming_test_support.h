// Shared fixture for the streaming tests: a fresh store directory per test.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "streaming/stream_store.h"
#include "util/atomic_file.h"

namespace norvane::streaming::testing {

class StreamDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("norvane_stream_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name()) /
           "_streaming";
    std::filesystem::remove_all(dir_.parent_path());
  }
  void TearDown() override { std::filesystem::remove_all(dir_.parent_path()); }

  // Opened the way the C interface opens it: built empty, then loaded.
  std::unique_ptr<StreamStore> open_store() const {
    auto store = std::make_unique<StreamStore>(dir_);
    store->load();
    return store;
  }
  std::string path(std::string_view file) const { return (dir_ / file).string(); }
  std::string read(std::string_view file) const { return util::read_whole_file(path(file)).value_or("<missing>"); }
  void write(std::string_view file, std::string_view text) const {
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(util::write_file_atomic(path(file), text).has_value());
  }

  std::filesystem::path dir_;
};

inline std::vector<uint64_t> offsets_of(const std::vector<PolledMessage>& messages) {
  std::vector<uint64_t> offsets;
  for (const auto& m : messages) offsets.push_back(m.offset);
  return offsets;
}

}  // namespace norvane::streaming::testing
