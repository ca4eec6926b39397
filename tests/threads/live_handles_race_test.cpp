// The set of open handles under races: threads register and release handles (growing the
// set and clearing its removed marks) while other threads check addresses; a check never
// misses a handle that stays open and never accepts an address that is not one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ffi/ffi_fixture.h"
#include "ffi/live_handles.h"

namespace {

using norvane::ffi::is_live_handle;
using norvane::ffi::register_live_handle;
using norvane::ffi::release_live_handle;

TEST(LiveHandlesRace, ChecksStayExactWhileOthersOpenAndClose) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kRounds = 4000;
  std::vector<uint64_t> stable(64), never(64);
  std::vector<std::vector<uint64_t>> churn(kWriters, std::vector<uint64_t>(50));
  for (auto& b : stable) ASSERT_TRUE(register_live_handle(&b));

  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        for (auto& b : stable) faults += is_live_handle(&b) ? 0 : 1;
        for (auto& b : never) faults += is_live_handle(&b) ? 1 : 0;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      auto& mine = churn[w];
      for (int round = 0; round < kRounds; ++round) {
        for (auto& b : mine) faults += register_live_handle(&b) ? 0 : 1;
        for (auto& b : mine) faults += is_live_handle(&b) ? 0 : 1;
        for (auto& b : mine) faults += release_live_handle(&b) ? 0 : 1;
        for (auto& b : mine) faults += (is_live_handle(&b) || release_live_handle(&b)) ? 1 : 0;
      }
    });
  }
  for (int i = kReaders; i < kReaders + kWriters; ++i) threads[i].join();
  done = true;
  for (int i = 0; i < kReaders; ++i) threads[i].join();
  EXPECT_EQ(faults.load(), 0);
  for (auto& b : stable) EXPECT_TRUE(release_live_handle(&b));
}

using LiveHandlesOpenClose = FfiTest;

// Real handles opened and closed by some threads while others call exports with a handle
// that stays open and with a made-up one (not a closed handle: its block may be handed out
// again by a later open): the open one always answers, the made-up one always fails.
TEST_F(LiveHandlesOpenClose, ExportsAnswerExactlyDuringOpenCloseRaces) {
  NorvaneHandle* kept = norvane_open(path("kept.nvx").c_str());
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(take(norvane_insert(kept, "t", R"({"a":1})")), "t_1");
  std::vector<uint64_t> block(64);
  auto* gone = reinterpret_cast<NorvaneHandle*>(block.data());

  std::atomic<bool> done{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> openers;
  for (int w = 0; w < 3; ++w) {
    openers.emplace_back([&, w] {
      for (int round = 0; round < 15; ++round) {
        NorvaneHandle* h = norvane_open(path(fmt::format("o{}.nvx", w)).c_str());
        if (h == nullptr || norvane_count(h, "t") != 0) ++faults;
        norvane_close(h);
        norvane_close(h);  // a second close does nothing
      }
    });
  }
  std::vector<std::thread> callers;
  for (int r = 0; r < 3; ++r) {
    callers.emplace_back([&] {
      while (!done.load()) {
        if (norvane_count(kept, "t") != 1) ++faults;
        if (norvane_count(gone, "t") != -1) ++faults;
      }
    });
  }
  for (auto& t : openers) t.join();
  done = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(faults.load(), 0);
  norvane_close(kept);
}

}  // namespace
