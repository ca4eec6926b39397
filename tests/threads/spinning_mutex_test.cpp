// The handle's call mutex under contention: it never lets two threads in at once, and a
// thread that went to sleep waiting for it is always woken, whether the holder is quick (the
// waiters catch it spinning) or slow (they give up spinning and sleep), and however the two
// mix. A lost wake-up shows as a waiter that never gets in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "util/spinning_mutex.h"

namespace {

using norvane::util::SpinningMutex;
using Clock = std::chrono::steady_clock;

// Holds the thread (without sleeping) for about `us` microseconds.
void busy_for(int us) {
  const auto until = Clock::now() + std::chrono::microseconds(us);
  while (Clock::now() < until) {
  }
}

struct HoldPattern {
  const char* name;
  int threads;
  int rounds;
  int hold_us;       // how long each holder stays inside
  int slow_every;    // every so many rounds a holder stays `slow_us` instead (0: never)
  int slow_us;
};

void PrintTo(const HoldPattern& p, std::ostream* os) { *os << p.name; }

class SpinningMutexUnderContention : public ::testing::TestWithParam<HoldPattern> {};

TEST_P(SpinningMutexUnderContention, OneThreadInsideAtATimeAndEveryWaiterGetsIn) {
  const HoldPattern p = GetParam();
  SpinningMutex mutex;
  long long counter = 0;  // a plain count: only the mutex keeps its increments apart
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < p.threads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < p.rounds; ++round) {
        std::lock_guard lock(mutex);
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        const bool slow = p.slow_every != 0 && (round + t) % p.slow_every == 0;
        busy_for(slow ? p.slow_us : p.hold_us);
        inside.fetch_sub(1);
      }
      ++finished;
    });
  }
  // A waiter that was never woken would hang the join: give up with a message instead.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (finished.load() < p.threads) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "%s: %d of %d threads never got the mutex\n", p.name, p.threads - finished.load(),
                   p.threads);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, static_cast<long long>(p.threads) * p.rounds);
}

INSTANTIATE_TEST_SUITE_P(
    Holds, SpinningMutexUnderContention,
    ::testing::Values(
        // Calls shorter than the hand-over, back to back: the waiters mostly spin, and
        // leave the mutex to the holder that keeps taking it again until their patience
        // runs out; each must still get in.
        HoldPattern{"quick", 8, 20000, 0, 0, 0},
        // Holds longer than any spin: every waiter sleeps and must be woken.
        HoldPattern{"slow", 4, 40, 2000, 0, 0},
        // Holds longer than a waiter's short spin but shorter than the one awake waiter's:
        // the others sleep, the awake one takes the mutex past them and must pass the duty
        // of waking them on.
        HoldPattern{"between", 6, 400, 400, 0, 0},
        // Mostly quick with a slow hold now and then: some waiters sleep while others
        // spin and take the mutex past them, the case where a wake-up could be lost.
        HoldPattern{"mixed", 6, 3000, 1, 50, 1500}),
    [](const ::testing::TestParamInfo<HoldPattern>& info) { return std::string(info.param.name); });

}  // namespace
