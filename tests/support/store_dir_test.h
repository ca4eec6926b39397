// A fresh directory per test for the file-backed model stores, named after the test and
// removed afterwards, with helpers to read and write the store's files.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "util/atomic_file.h"

namespace norvane::testing {

class StoreDirTest : public ::testing::Test {
 protected:
  // `prefix` names the temporary directory; `folder` is the store's own folder inside it.
  StoreDirTest(std::string prefix, std::string folder) : prefix_(std::move(prefix)), folder_(std::move(folder)) {}

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           (prefix_ + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name()) / folder_;
    std::filesystem::remove_all(dir_.parent_path());
  }
  void TearDown() override { std::filesystem::remove_all(dir_.parent_path()); }

  std::string path(std::string_view file) const { return (dir_ / file).string(); }
  std::string read(std::string_view file) const { return util::read_whole_file(path(file)).value_or("<missing>"); }
  void write(std::string_view file, std::string_view text) const {
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(util::write_file_atomic(path(file), text).has_value());
  }

  std::filesystem::path dir_;

 private:
  std::string prefix_;
  std::string folder_;
};

}  // namespace norvane::testing
