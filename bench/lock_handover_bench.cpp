// What serialising threads on one lock costs on this machine, with no database code in the
// way: 1, 2 and 4 threads take one lock in turn, each holding it for a section of plain
// arithmetic about as long as a call on a handle (a count, a get, an insert) and touching
// nothing shared but the lock and one counter behind it, or for the insert's length also
// writing 64 KiB of shared data; between sections a thread does a little
// work of its own, as a caller does between calls. Reported: total sections per second,
// against one thread, and how often the lock went to another thread than the one that held
// it last (each such hand-over moves the lock's cache line, and what the section wrote,
// to another CPU). The handle's call mutex (util::SpinningMutex) and std::mutex side by
// side, rounds alternating; medians.
//   bench_lock_handover_bench [rounds] [ms]     (default 7 rounds of 300 ms per case)
// Pin it to the CPUs the handle benchmark uses (taskset -c 0-3).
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
#include <vector>

#include "util/spinning_mutex.h"

namespace {

using Clock = std::chrono::steady_clock;

// Dependent arithmetic the compiler cannot drop: about `steps` times a few cycles.
uint64_t work(uint64_t x, int steps) {
  for (int i = 0; i < steps; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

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
};

// Writes one word in each cache line of `data`.
uint64_t touch(std::vector<uint64_t>& data, uint64_t x) {
  for (size_t i = 0; i < data.size(); i += 8) data[i] += x;
  return x + data[0];
}

template <class Lock>
Outcome run(int threads, int inside_steps, int outside_steps, size_t data_bytes, int ms) {
  Guarded<Lock> g;
  g.data.assign(data_bytes / sizeof(uint64_t), 0);
  std::atomic<bool> go{false}, stop{false};
  struct alignas(64) Tally {
    uint64_t sections = 0;
    uint64_t sink = 0;
  };
  std::vector<Tally> tallies(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      uint64_t x = 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(t);
      uint64_t sections = 0;
      while (!go.load(std::memory_order_acquire)) {
      }
      while (!stop.load(std::memory_order_relaxed)) {
        {
          std::lock_guard hold(g.lock);
          if (g.last_holder != t) {
            ++g.handovers;
            g.last_holder = t;
          }
          x = work(x, inside_steps);
          if (!g.data.empty()) x = touch(g.data, x);
        }
        x = work(x, outside_steps);
        ++sections;
      }
      tallies[static_cast<size_t>(t)] = {sections, x};
    });
  }
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  stop.store(true, std::memory_order_relaxed);
  for (auto& t : pool) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  uint64_t sections = 0, sink = 0;
  for (const auto& tally : tallies) sections += tally.sections, sink ^= tally.sink;
  if (sink == 1) std::puts("");  // keeps the work
  return {static_cast<double>(sections) / seconds, static_cast<double>(g.handovers) / static_cast<double>(sections)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int ms = argc > 2 ? std::atoi(argv[2]) : 300;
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
  const int thread_counts[] = {1, 2, 4};
  const char* lock_names[] = {"SpinningMutex", "std::mutex"};
  // rate[section][threads][lock], share[...] and ratio[...] (against that round's one thread)
  std::vector<double> rate[kSections][3][2], share[kSections][3][2], ratio[kSections][3][2];
  for (int r = 0; r < rounds; ++r) {
    for (size_t s = 0; s < kSections; ++s) {
      const int inside = steps_for(sections[s].inside_ns), outside = steps_for(sections[s].outside_ns);
      for (size_t n = 0; n < 3; ++n) {
        for (int k = 0; k < 2; ++k) {
          const int lock = (r + k) % 2;  // who goes first alternates
          const size_t bytes = sections[s].data_bytes;
          const Outcome o = lock == 0 ? run<norvane::util::SpinningMutex>(thread_counts[n], inside, outside, bytes, ms)
                                      : run<std::mutex>(thread_counts[n], inside, outside, bytes, ms);
          rate[s][n][lock].push_back(o.sections_per_s);
          share[s][n][lock].push_back(o.handover_share);
        }
      }
      for (size_t n = 0; n < 3; ++n) {
        for (int lock = 0; lock < 2; ++lock) ratio[s][n][lock].push_back(rate[s][n][lock].back() / rate[s][0][lock].back());
      }
    }
  }
  std::printf("%d rounds of %d ms; medians\n", rounds, ms);
  std::printf("%-36s %-14s %8s %14s %8s %10s\n", "section", "lock", "threads", "sections/s", "vs 1", "handed on");
  for (size_t s = 0; s < kSections; ++s) {
    for (int lock = 0; lock < 2; ++lock) {
      for (size_t n = 0; n < 3; ++n) {
        std::printf("%-36s %-14s %8d %14.0f %8.3f %9.1f%%\n", sections[s].name, lock_names[lock], thread_counts[n],
                    median(rate[s][n][lock]), median(ratio[s][n][lock]), 100 * median(share[s][n][lock]));
      }
    }
  }
  return 0;
}
