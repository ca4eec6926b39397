// The handle's call mutex under contention: it never lets two threads in at once, a thread
// that went to sleep waiting for it is always woken, whether the holder is quick (the
// waiters catch it spinning) or slow (they give up spinning and sleep), and however the two
// mix, and no thread waits for it much longer than the scheduler keeps a thread that needs
// no lock at all from running, also with more threads than processors (pinned to one, or
// sharing them with threads of other work). That floor is measured in the same run, on the
// same processors, so a busy machine lengthens it as it lengthens the waits. A lost wake-up
// shows as a waiter that never gets in; a waiter that loses every race, as one that waits
// far past the floor.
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
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// How long nobody may get in while a thread waits before the run stops: a waiter that was
// never woken. Only a hang bound; the waits themselves are judged against the floor below.
constexpr auto kHang = std::chrono::seconds(30);
// How long a waiter waits before the mutex is handed to it (the mutex's own patience).
constexpr nanoseconds kHandOverAfter = milliseconds(1);

// Holds the thread (without sleeping) for about `us` microseconds.
void busy_for(int us) {
  const auto until = Clock::now() + std::chrono::microseconds(us);
  while (Clock::now() < until) {
  }
}

int64_t now_ns() { return std::chrono::duration_cast<nanoseconds>(Clock::now().time_since_epoch()).count(); }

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

void raise_to(std::atomic<int64_t>& longest, int64_t value) {
  int64_t seen = longest.load();
  while (value > seen && !longest.compare_exchange_weak(seen, value)) {
  }
}

// The floor: a thread on the lock's threads' processors that waits for nothing and never
// gives its processor up, beside them for the whole run. The longest gap between two of
// its looks at the clock is the longest the scheduler kept a thread there from running.
class SchedulerFloor {
 public:
  explicit SchedulerFloor(const std::vector<int>& cpus)
      : thread_([this, cpus] {
          pin_to(cpus);
          int64_t last = now_ns(), longest = 0;
          while (!stop_.load(std::memory_order_relaxed)) {
            const int64_t now = now_ns();
            longest = std::max(longest, now - last);
            last = now;
          }
          longest_ = longest;
        }) {}
  SchedulerFloor(const SchedulerFloor&) = delete;
  SchedulerFloor& operator=(const SchedulerFloor&) = delete;
  ~SchedulerFloor() { stop(); }
  // Ends the measure: the longest gap, in nanoseconds.
  int64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return longest_;
  }

 private:
  std::atomic<bool> stop_{false};
  int64_t longest_ = 0;
  std::thread thread_;
};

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

// The longest a waiter may wait in a run where the scheduler kept a thread that needs no lock
// from running for `floor` at most. A waiter may see every thread take a turn before its
// own, and each turn may be stretched by the scheduler three times: the holder held off its
// processor while inside, the thread handed the mutex waiting to be given one, a sleeper
// woken waiting to run. Besides that, what the mutex itself costs with every thread running:
// there is one heir at a time, and a sleeper woken while another is heir sleeps again, so
// each other thread may get in before a waiter once for each other thread, every time for
// its longest hold and a patience.
nanoseconds longest_wait_allowed(const HoldPattern& p, nanoseconds floor) {
  const auto longest_hold = std::chrono::microseconds(std::max(p.hold_us, p.slow_every != 0 ? p.slow_us : 0));
  const int others = p.threads - 1;
  return 3 * p.threads * floor + 2 * others * others * (longest_hold + kHandOverAfter);
}

// `ns` nanoseconds in milliseconds, to a tenth.
std::string ms(int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(ns) / 1e6);
  return text;
}

class SpinningMutexUnderContention : public ::testing::TestWithParam<HoldPattern> {};

TEST_P(SpinningMutexUnderContention, OneThreadInsideAtATimeAndNoWaiterLeftFarBehindTheScheduler) {
  const HoldPattern p = GetParam();
  SpinningMutex mutex;
  long long counter = 0;  // a plain count: only the mutex keeps its increments apart
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> finished{0};
  std::atomic<long long> entries{0};
  std::atomic<int64_t> longest_ns{0};
  const size_t n = static_cast<size_t>(p.threads);
  std::vector<long long> turns(n, 0);
  // When each thread began its present wait for the mutex (0: not waiting).
  std::vector<std::atomic<int64_t>> waiting_since(n);
  const std::vector<int> cpus = last_cpus(p.cpus);
  SchedulerFloor scheduler(cpus);
  std::vector<std::thread> others;
  for (int b = 0; b < p.busy; ++b) {
    others.emplace_back([&, b] {
      // Each on a processor of its own among the threads', taking it from them.
      pin_to({cpus[static_cast<size_t>(b) % cpus.size()]});
      while (finished.load(std::memory_order_relaxed) < p.threads) busy_for(100);
    });
  }
  const auto end = Clock::now() + milliseconds(p.run_ms);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < n; ++t) {
    threads.emplace_back([&, t] {
      pin_to(cpus);
      long long mine = 0;
      for (int round = 0; p.rounds != 0 ? round < p.rounds : Clock::now() < end; ++round) {
        const int64_t since = now_ns();
        waiting_since[t].store(since);
        std::lock_guard lock(mutex);
        raise_to(longest_ns, now_ns() - since);
        waiting_since[t].store(0);
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        ++mine;
        entries.fetch_add(1, std::memory_order_relaxed);
        const bool slow = p.slow_every != 0 && (round + static_cast<int>(t)) % p.slow_every == 0;
        busy_for(slow ? p.slow_us : p.hold_us);
        inside.fetch_sub(1);
      }
      turns[t] = mine;
      ++finished;
    });
  }
  // A waiter that was never woken would hang the join: once nobody has got in for many
  // seconds, give up with a message instead.
  long long entries_seen = -1;
  auto moved_at = Clock::now();
  while (finished.load() < p.threads) {
    std::this_thread::sleep_for(milliseconds(20));
    const long long now_entries = entries.load();
    if (now_entries != entries_seen) {
      entries_seen = now_entries;
      moved_at = Clock::now();
      continue;
    }
    if (Clock::now() - moved_at < kHang) continue;
    for (size_t t = 0; t < n; ++t) {
      const int64_t since = waiting_since[t].load();
      if (since != 0) {
        std::fprintf(stderr, "%s: thread %zu has waited %.0f s for the mutex, and nobody got in for the last %.0f s\n",
                     p.name, t, static_cast<double>(now_ns() - since) / 1e9,
                     std::chrono::duration<double>(Clock::now() - moved_at).count());
      }
    }
    std::abort();
  }
  for (auto& thread : threads) thread.join();
  const int64_t floor_ns = scheduler.stop();
  for (auto& other : others) other.join();

  EXPECT_EQ(overlaps.load(), 0);
  long long total = 0;
  for (size_t t = 0; t < n; ++t) {
    total += turns[t];
    EXPECT_GT(turns[t], 0) << "thread " << t << " never got in";
  }
  EXPECT_EQ(counter, total);
  if (p.rounds != 0) {
    EXPECT_EQ(counter, static_cast<long long>(p.threads) * p.rounds);
  }
  const nanoseconds allowed = longest_wait_allowed(p, nanoseconds(floor_ns));
  EXPECT_LE(longest_ns.load(), allowed.count())
      << "longest wait " << ms(longest_ns.load()) << ", where the scheduler kept a thread that needs no lock from running "
      << ms(floor_ns) << " at most (" << ms(allowed.count()) << " allowed)";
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
        // Two threads holding longer than any spin, each calling again at once: the holder
        // is running when it frees the mutex and takes it again before the sleeper it woke
        // gets to look, so the sleeper gets in because it is handed the mutex.
        HoldPattern{"handed_over", 2, 60, 2000, 0, 0},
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
