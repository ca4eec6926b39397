// Shared fixture for the time-series tests: a fresh store directory per test.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/store_dir_test.h"
#include "timeseries/timeseries_store.h"

namespace norvane::timeseries::testing {

class SeriesDirTest : public norvane::testing::StoreDirTest {
 protected:
  SeriesDirTest() : StoreDirTest("norvane_ts_", "_timeseries") {}

  // Opened the way the C interface opens it: built empty, then loaded.
  std::unique_ptr<TimeSeriesStore> open_store() const {
    auto store = std::make_unique<TimeSeriesStore>(dir_);
    store->load_definitions();
    return store;
  }
};

inline Measurement numbers_at(int64_t ts, std::vector<std::pair<std::string, double>> numbers) {
  Measurement m;
  m.timestamp_ns = ts;
  m.numbers = std::move(numbers);
  return m;
}

}  // namespace norvane::timeseries::testing
