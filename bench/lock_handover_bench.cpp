// What serialising threads on one lock costs on this machine, with no database code in the
// way: threads take one lock in turn, each holding it for a section of plain arithmetic
// about as long as a call on a handle (a count, a get, an insert) and touching nothing
// shared but the lock and one counter behind it, or for the insert's length also writing
// 64 KiB of shared data; between sections a thread does a little work of its own, as a
// caller does between calls. The threads run on four free processors, on four kept busy by
// as many threads of other work, on two, and on one (cpu_setups.h): a lock that spins where
// the holder cannot run, or lets the thread that just held it win every race, shows here.
// Reported, medians of the rounds with their spread: total sections per second, against
// std::mutex in the same round and against one thread on four free processors; how often
// the lock went to another thread than the one that held it last (each such hand-over moves
// the lock's cache line, and what the section wrote, to another processor); the least
// served thread's sections against an even share; and the longest a thread went between two
// of its sections (its longest wait for the lock, and a section and a gap besides). The
// handle's call mutex (util::SpinningMutex), std::mutex, and a futex mutex with a short
// adaptive spin (glibc's adaptive mutex), rounds alternating which goes first. Beside them,
// the floor of the longest wait for any lock whose threads keep their processors: the same
// threads with no lock at all, which never give a processor up, so a thread's longest gap is
// the scheduler's round robin among them (their sections run side by side, so their rate is
// not compared with the locks').
//   bench_lock_handover_bench [rounds] [ms] [setups]   (default 5 rounds of 300 ms per case,
//                                                        setups four,busy,two,one)
// Run it on the processors it may use, four at least (taskset -c 4-7): the one- and
// two-processor setups take the last of them.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "cpu_setups.h"
#include "util/spinning_mutex.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace nb = norvane::bench;

// Dependent arithmetic the compiler cannot drop: about `steps` times a few cycles.
uint64_t work(uint64_t x, int steps) {
  for (int i = 0; i < steps; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

// glibc's adaptive mutex: a futex mutex whose waiter spins a short while, adapted to how
// long the spins took before, and then sleeps.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

// No lock: threads that never wait for each other and never give their processor up.
struct NoLock {
  void lock() noexcept {}
  void unlock() noexcept {}
};

template <class Lock>
struct Guarded {
  Lock lock;
  alignas(64) int last_holder = -1;  // what the section writes: one line behind the lock
  uint64_t handovers = 0;
  // What a section may write besides: the data a call works on (pages, caches, buffers),
  // which follows the lock to the CPU that takes it next.
  std::vector<uint64_t> data;
};

struct Outcome {
  double sections_per_s = 0;
  double handover_share = 0;
  nb::Fairness fairness;
};

// Writes one word in each cache line of `data`.
uint64_t touch(std::vector<uint64_t>& data, uint64_t x) {
  for (size_t i = 0; i < data.size(); i += 8) data[i] += x;
  return x + data[0];
}

template <class Lock>
Outcome run(const nb::CpuSetup& setup, int threads, int inside_steps, int outside_steps, size_t data_bytes, int ms) {
  Guarded<Lock> g;
  g.data.assign(data_bytes / sizeof(uint64_t), 0);
  std::atomic<bool> go{false}, stop{false};
  std::atomic<int> ready{0};
  struct alignas(64) Tally {
    uint64_t sections = 0;
    uint64_t sink = 0;
    uint64_t longest = 0;  // ticks between two of the thread's sections
  };
  std::vector<Tally> tallies(static_cast<size_t>(threads));
  const nb::BusyLoad busy(setup);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      nb::pin_this_thread(setup.cpus);
      uint64_t x = 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(t);
      uint64_t sections = 0, longest = 0;
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      uint64_t last = nb::ticks();
      while (!stop.load(std::memory_order_relaxed)) {
        {
          std::lock_guard hold(g.lock);
          const uint64_t now = nb::ticks();
          longest = std::max(longest, now - last);
          last = now;
          x = work(x, inside_steps);
          // Without a lock the sections run side by side: they share nothing.
          if constexpr (!std::is_same_v<Lock, NoLock>) {
            if (g.last_holder != t) {
              ++g.handovers;
              g.last_holder = t;
            }
            if (!g.data.empty()) x = touch(g.data, x);
          }
        }
        x = work(x, outside_steps);
        ++sections;
      }
      tallies[static_cast<size_t>(t)] = {sections, x, longest};
    });
  }
  const nb::TimedRun timed = nb::run_for(ms, pool, ready, go, stop);
  uint64_t sections = 0, sink = 0, longest = 0;
  std::vector<uint64_t> per_thread;
  for (const auto& tally : tallies) {
    sections += tally.sections, sink ^= tally.sink, longest = std::max(longest, tally.longest);
    per_thread.push_back(tally.sections);
  }
  if (sink == 1) std::puts("");  // keeps the work
  return {static_cast<double>(sections) / timed.seconds,
          static_cast<double>(g.handovers) / static_cast<double>(sections),
          nb::fairness(per_thread, longest, timed.ns_per_tick)};
}

// Steps of `work` that take about `ns` nanoseconds on this CPU.
int steps_for(double ns) {
  const int probe = 1 << 22;
  const auto t = Clock::now();
  const uint64_t x = work(1, probe);
  const double per_step = std::chrono::duration<double, std::nano>(Clock::now() - t).count() / probe;
  if (x == 1) std::puts("");
  return std::max(1, static_cast<int>(ns / per_step));
}

constexpr int kLocks = 4;
const char* const kLockNames[kLocks] = {"SpinningMutex", "std::mutex", "adaptive futex", "no lock (floor)"};
constexpr int kPlain = 1;  // what the others are measured against

Outcome run_lock(int lock, const nb::CpuSetup& setup, int threads, int inside, int outside, size_t bytes, int ms) {
  switch (lock) {
    case 0:
      return run<norvane::util::SpinningMutex>(setup, threads, inside, outside, bytes, ms);
    case 1:
      return run<std::mutex>(setup, threads, inside, outside, bytes, ms);
    case 2:
      return run<AdaptiveMutex>(setup, threads, inside, outside, bytes, ms);
    default:
      return run<NoLock>(setup, threads, inside, outside, bytes, ms);
  }
}

// A case: a setup and a number of threads; one thread only on four free processors, the
// measure of what the others lose to serialising.
struct Case {
  size_t setup;
  int threads;
};

// Every figure of one lock in one case, a value per round.
struct Figures {
  std::vector<double> rate, vs_plain, vs_one, handed_on, least_share, longest_ms, longest_vs_plain;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int ms = argc > 2 ? std::atoi(argv[2]) : 300;
  const std::vector<nb::CpuSetup> setups = nb::cpu_setups(argc > 3 ? argv[3] : "four,busy,two,one");
  if (setups.empty()) return 2;
  struct Section {
    const char* name;
    double inside_ns, outside_ns;
    size_t data_bytes;
  };
  // About a count, a get and an insert through the C interface, each with what a caller does
  // between calls; the insert again writing 64 KiB of data besides (pages, buffers), which
  // moves with the lock when another CPU takes it.
  const Section sections[] = {{"50 ns inside, 30 ns outside", 50, 30, 0},
                              {"1000 ns inside, 150 ns outside", 1000, 150, 0},
                              {"25000 ns inside, 1000 ns outside", 25000, 1000, 0},
                              {"25000 ns + 64 KiB inside, 1000 out", 25000, 1000, 64 * 1024}};
  constexpr size_t kSections = std::size(sections);
  std::vector<Case> cases;
  for (size_t s = 0; s < setups.size(); ++s) {
    if (setups[s].name == "four") cases.push_back({s, 1});
    for (int threads : {2, 4, 8}) cases.push_back({s, threads});
  }
  // figures[section][case][lock]
  std::vector<std::vector<Figures>> figures[kSections];
  for (auto& f : figures) f.assign(cases.size(), std::vector<Figures>(kLocks));
  for (int r = 0; r < rounds; ++r) {
    for (size_t s = 0; s < kSections; ++s) {
      const int inside = steps_for(sections[s].inside_ns), outside = steps_for(sections[s].outside_ns);
      double one_thread[kLocks] = {};
      for (size_t c = 0; c < cases.size(); ++c) {
        Outcome o[kLocks];
        for (int k = 0; k < kLocks; ++k) {
          const int lock = (r + k + static_cast<int>(c)) % kLocks;  // who goes first alternates
          o[lock] = run_lock(lock, setups[cases[c].setup], cases[c].threads, inside, outside, sections[s].data_bytes, ms);
        }
        for (int lock = 0; lock < kLocks; ++lock) {
          if (cases[c].threads == 1) one_thread[lock] = o[lock].sections_per_s;
          Figures& f = figures[s][c][static_cast<size_t>(lock)];
          f.rate.push_back(o[lock].sections_per_s);
          f.vs_plain.push_back(o[lock].sections_per_s / o[kPlain].sections_per_s);
          if (one_thread[lock] > 0) f.vs_one.push_back(o[lock].sections_per_s / one_thread[lock]);
          f.handed_on.push_back(100 * o[lock].handover_share);
          f.least_share.push_back(o[lock].fairness.least_share);
          f.longest_ms.push_back(o[lock].fairness.longest_wait_ms);
          f.longest_vs_plain.push_back(o[lock].fairness.longest_wait_ms / o[kPlain].fairness.longest_wait_ms);
        }
      }
    }
  }
  std::printf("%d rounds of %d ms; medians (least-most of the rounds)\n", rounds, ms);
  std::printf("%-20s %3s %-15s %12s %20s %6s %7s %18s %22s %20s\n", "setup", "thr", "lock", "sections/s",
              "vs std::mutex", "vs 1", "handed", "least served", "longest wait ms", "longest vs mutex");
  for (size_t s = 0; s < kSections; ++s) {
    std::printf("%s\n", sections[s].name);
    for (size_t c = 0; c < cases.size(); ++c) {
      for (int lock = 0; lock < kLocks; ++lock) {
        const Figures& f = figures[s][c][static_cast<size_t>(lock)];
        std::printf("%-20s %3d %-15s %12.0f %20s %6s %6.1f%% %18s %22s %20s\n",
                    setups[cases[c].setup].label.c_str(), cases[c].threads, kLockNames[lock], nb::median(f.rate),
                    nb::median_spread(f.vs_plain, "%.2f").c_str(), nb::median_text(f.vs_one, "%.2f").c_str(), nb::median(f.handed_on),
                    nb::median_spread(f.least_share, "%.2f").c_str(), nb::median_spread(f.longest_ms, "%.2f").c_str(),
                    nb::median_spread(f.longest_vs_plain, "%.2f").c_str());
      }
    }
  }
  return 0;
}
