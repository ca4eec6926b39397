// Shared fixture for the time-series tests: a fresh store directory per test.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "timeseries/timeseries_store.h"
#include "util/atomic_file.h"

namespace norvane::timeseries::testing {

class SeriesDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("norvane_ts_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name()) /
           "_timeseries";
    std::filesystem::remove_all(dir_.parent_path());
  }
  void TearDown() override { std::filesystem::remove_all(dir_.parent_path()); }

  // Opened the way the C interface opens it: built empty, then loaded.
  std::unique_ptr<TimeSeriesStore> open_store() const {
    auto store = std::make_unique<TimeSeriesStore>(dir_);
    store->load_definitions();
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

inline Measurement numbers_at(int64_t ts, std::vector<std::pair<std::string, double>> numbers) {
  Measurement m;
  m.timestamp_ns = ts;
  m.numbers = std::move(numbers);
  return m;
}

}  // namespace norvane::timeseries::testing
