// Shared fixture for the streaming tests: a fresh store directory per test.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "support/store_dir_test.h"
#include "streaming/stream_store.h"

namespace norvane::streaming::testing {

class StreamDirTest : public norvane::testing::StoreDirTest {
 protected:
  StreamDirTest() : StoreDirTest("norvane_stream_", "_streaming") {}

  // Opened the way the C interface opens it: built empty, then loaded.
  std::unique_ptr<StreamStore> open_store() const {
    auto store = std::make_unique<StreamStore>(dir_);
    store->load();
    return store;
  }
};

inline std::vector<uint64_t> offsets_of(const std::vector<PolledMessage>& messages) {
  std::vector<uint64_t> offsets;
  for (const auto& m : messages) offsets.push_back(m.offset);
  return offsets;
}

}  // namespace norvane::streaming::testing
