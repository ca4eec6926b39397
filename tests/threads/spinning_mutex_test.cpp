// The handle's call mutex under contention: it never lets two threads in at once, a thread
// that went to sleep waiting for it is always woken, whether the holder is quick (the
// waiters catch it spinning) or slow (they give up spinning and sleep), and however the two
// mix, and no thread waits for it past a bound, also with more threads than processors
// (pinned to one, or sharing them with threads of other work). A lost wake-up shows as a
// waiter that never gets in; a waiter that loses every race, as one that waits past the bound.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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

// The longest any thread may wait for the mutex. A waiter is handed it after about a
// millisecond; with more threads than processors it must also wait for its turn to run:
// up to about 200 ms with three runs of these tests on two processors that other work
// keeps busy. A waiter that loses the race every time the holder frees the mutex waits as
// long as the others keep calling, the whole run.
constexpr std::chrono::milliseconds kLongestWait{500};

// Holds the thread (without sleeping) for about `us` microseconds.
void busy_for(int us) {
  const auto until = Clock::now() + std::chrono::microseconds(us);
  while (Clock::now() < until) {
  }
}

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The last `count` processors this process may run on (all of them when it may run on
// fewer).
std::vector<int> last_cpus(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> chosen;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return chosen;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && static_cast<int>(chosen.size()) < count; --cpu) {
    if (CPU_ISSET(cpu, &allowed)) chosen.push_back(cpu);
  }
  return chosen;
}

// Pins the calling thread to `cpus` (none: it stays where it may run).
void pin_to(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

struct HoldPattern {
  const char* name;
  int threads;
  int rounds;      // each thread's turns; 0: turns until `run_ms` is up
  int hold_us;     // how long each holder stays inside
  int slow_every;  // every so many rounds a holder stays `slow_us` instead (0: never)
  int slow_us;
  int cpus = 0;    // 0: wherever the test runs; else the threads share this many processors
  int busy = 0;    // threads of other work on those processors, never waiting for anything
  int run_ms = 0;
};

void PrintTo(const HoldPattern& p, std::ostream* os) { *os << p.name; }

class SpinningMutexUnderContention : public ::testing::TestWithParam<HoldPattern> {};

TEST_P(SpinningMutexUnderContention, OneThreadInsideAtATimeAndEveryWaiterGetsInWithinTheBound) {
  const HoldPattern p = GetParam();
  SpinningMutex mutex;
  long long counter = 0;  // a plain count: only the mutex keeps its increments apart
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> finished{0};
  std::atomic<bool> stop{false};
  std::atomic<long long> turns{0};
  std::atomic<int64_t> longest_ns{0};
  // When each thread began its present wait for the mutex (0: not waiting).
  std::vector<std::atomic<int64_t>> waiting_since(static_cast<size_t>(p.threads));
  const std::vector<int> cpus = last_cpus(p.cpus);
  std::vector<std::thread> others;
  for (int b = 0; b < p.busy; ++b) {
    others.emplace_back([&, b] {
      // Each on a processor of its own among the threads', taking it from them.
      pin_to({cpus[static_cast<size_t>(b) % cpus.size()]});
      while (finished.load(std::memory_order_relaxed) < p.threads) busy_for(100);
    });
  }
  const auto end = Clock::now() + std::chrono::milliseconds(p.run_ms);
  std::vector<std::thread> threads;
  for (int t = 0; t < p.threads; ++t) {
    threads.emplace_back([&, t] {
      pin_to(cpus);
      long long mine = 0;
      for (int round = 0; !stop.load() && (p.rounds != 0 ? round < p.rounds : Clock::now() < end); ++round) {
        const int64_t since = now_ns();
        waiting_since[static_cast<size_t>(t)].store(since);
        std::lock_guard lock(mutex);
        const int64_t waited = now_ns() - since;
        waiting_since[static_cast<size_t>(t)].store(0);
        int64_t longest = longest_ns.load();
        while (waited > longest && !longest_ns.compare_exchange_weak(longest, waited)) {
        }
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        ++mine;
        const bool slow = p.slow_every != 0 && (round + t) % p.slow_every == 0;
        busy_for(slow ? p.slow_us : p.hold_us);
        inside.fetch_sub(1);
      }
      turns += mine;
      ++finished;
    });
  }
  // A waiter past the bound stops the run (the others stop calling, so it gets in and the
  // test ends at once). A waiter that was never woken would hang the join: give up with a
  // message instead.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  std::string late;
  while (finished.load() < p.threads) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "%s: %d of %d threads never got the mutex\n", p.name, p.threads - finished.load(),
                   p.threads);
      std::abort();
    }
    for (int t = 0; t < p.threads && late.empty(); ++t) {
      const int64_t since = waiting_since[static_cast<size_t>(t)].load();
      if (since != 0 && now_ns() - since > std::chrono::nanoseconds(kLongestWait).count()) {
        late = "thread " + std::to_string(t) + " still waiting";
        stop = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& thread : threads) thread.join();
  for (auto& other : others) other.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, turns.load());
  if (p.rounds != 0 && late.empty()) {
    EXPECT_EQ(counter, static_cast<long long>(p.threads) * p.rounds);
  }
  EXPECT_TRUE(late.empty()) << late << " after " << kLongestWait.count() << " ms";
  EXPECT_LE(longest_ns.load(), std::chrono::nanoseconds(kLongestWait).count())
      << "longest wait " << longest_ns.load() / 1000000 << " ms";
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
        HoldPattern{"mixed", 6, 3000, 1, 50, 1500},
        // Eight threads on one processor, each holding 50 microseconds and calling again a
        // microsecond later: the holder is the thread that runs, and frees the mutex only for
        // that microsecond; a waiter gets in because it is handed the mutex.
        HoldPattern{"one_processor", 8, 0, 50, 0, 0, 1, 0, 800},
        // Eight threads on two processors that two threads of other work keep busy: holders
        // lose their processor while holding, waiters sleep and wake.
        HoldPattern{"busy_processors", 8, 0, 20, 0, 0, 2, 2, 800}),
    [](const ::testing::TestParamInfo<HoldPattern>& info) { return std::string(info.param.name); });

}  // namespace
