// The processor setups the lock benchmarks run their threads in, for a lock that must serve
// threads fairly and fast whether or not each has a processor of its own. They are taken
// from the processors the benchmark may use (taskset): the last one, the last two, the last
// four, and the last four kept busy by as many threads of other work (one pinned to each).
// A case's threads pin themselves to the setup's processors. Also the figures the benches
// report: medians with their spread, and a cheap tick count for timing single calls.
#pragma once
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace norvane::bench {

struct CpuSetup {
  std::string name;       // "four", "busy", "two", "one"
  std::string label;      // what the tables print
  std::vector<int> cpus;  // where the case's threads run
  bool busy = false;      // one thread of other work on each of `cpus`
};

// The processors this process may run on, in order.
inline std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

inline std::string cpu_list(const std::vector<int>& cpus) {
  std::string text;
  for (int cpu : cpus) {
    if (!text.empty()) text += ',';
    text += std::to_string(cpu);
  }
  return text;
}

// The setups named in `wanted` (a comma-separated list of "four", "busy", "two", "one"),
// in that order; a setup needing more processors than are allowed is left out with a word.
inline std::vector<CpuSetup> cpu_setups(std::string_view wanted) {
  const std::vector<int> allowed = allowed_cpus();
  auto last = [&](size_t n) { return std::vector<int>(allowed.end() - static_cast<std::ptrdiff_t>(n), allowed.end()); };
  std::vector<CpuSetup> setups;
  for (size_t start = 0; start <= wanted.size();) {
    size_t end = wanted.find(',', start);
    if (end == std::string_view::npos) end = wanted.size();
    const std::string_view name = wanted.substr(start, end - start);
    start = end + 1;
    const size_t need = name == "one" ? 1 : name == "two" ? 2 : 4;
    if (name != "four" && name != "busy" && name != "two" && name != "one") {
      std::fprintf(stderr, "unknown setup '%.*s' (four, busy, two, one)\n", static_cast<int>(name.size()), name.data());
      continue;
    }
    if (allowed.size() < need) {
      std::fprintf(stderr, "setup '%.*s' left out: it needs %zu processors, %zu allowed\n",
                   static_cast<int>(name.size()), name.data(), need, allowed.size());
      continue;
    }
    CpuSetup s{std::string(name), "", last(need), name == "busy"};
    s.label = s.busy ? "4 CPUs busy" : std::to_string(need);
    if (!s.busy) s.label += need == 1 ? " CPU" : " CPUs";
    s.label += " (";
    s.label += cpu_list(s.cpus);
    s.label += ')';
    setups.push_back(std::move(s));
  }
  return setups;
}

// Pins the calling thread to `cpus`.
inline void pin_this_thread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Other work on each processor of a busy setup while it lives: one thread pinned to each,
// doing arithmetic that never waits.
class BusyLoad {
 public:
  explicit BusyLoad(const CpuSetup& setup) {
    if (!setup.busy) return;
    for (int cpu : setup.cpus) {
      threads_.emplace_back([this, cpu] {
        pin_this_thread({cpu});
        uint64_t x = 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(cpu);
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int i = 0; i < 1000; ++i) x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        }
        sink_.fetch_xor(x, std::memory_order_relaxed);
      });
    }
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;
  ~BusyLoad() {
    stop_.store(true, std::memory_order_relaxed);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

// A cheap count of time for timing single calls: the processor's time-stamp counter where
// there is one (a steady clock read costs some 50 ns in a virtual machine), which `Ticks`
// turns into nanoseconds by the steady clock over a whole run.
inline uint64_t ticks() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

class TickRate {
 public:
  TickRate() : clock_(std::chrono::steady_clock::now()), ticks_(ticks()) {}
  // Nanoseconds per tick from the construction to now.
  double ns_per_tick() const {
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - clock_).count();
    const uint64_t t = ticks() - ticks_;
    return t == 0 ? 1.0 : ns / static_cast<double>(t);
  }

 private:
  std::chrono::steady_clock::time_point clock_;
  uint64_t ticks_;
};

// Runs a case's threads for `ms` milliseconds: once all of them have counted themselves in
// `ready`, sets `go`, and after `ms` sets `stop` and joins them. The seconds they ran, and
// nanoseconds per tick over that time.
struct TimedRun {
  double seconds = 0;
  double ns_per_tick = 1;
};

inline TimedRun run_for(int ms, std::vector<std::thread>& threads, const std::atomic<int>& ready,
                        std::atomic<bool>& go, std::atomic<bool>& stop) {
  while (ready.load() < static_cast<int>(threads.size())) std::this_thread::yield();
  const TickRate rate;
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  stop.store(true, std::memory_order_relaxed);
  for (auto& t : threads) t.join();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), rate.ns_per_tick()};
}

// What a run tells of fairness: the least served thread's calls against an even share of
// all calls (1: every thread served alike; 0: one thread never served), and the longest
// time a thread waited from the end of one of its calls to the end of the next.
struct Fairness {
  double least_share = 0;
  double longest_wait_ms = 0;
};

inline Fairness fairness(const std::vector<uint64_t>& calls_per_thread, uint64_t longest_ticks, double ns_per_tick) {
  uint64_t total = 0, least = UINT64_MAX;
  for (uint64_t c : calls_per_thread) total += c, least = std::min(least, c);
  const double even = static_cast<double>(total) / static_cast<double>(calls_per_thread.size());
  return {even == 0 ? 0 : static_cast<double>(least) / even, static_cast<double>(longest_ticks) * ns_per_tick / 1e6};
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median of `v` printed with `format` (a printf format for one double); "-" for none.
inline std::string median_text(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, median(v));
  return text;
}

// "median (least-most)" of `v`, each printed with `format` (a printf format for one double).
inline std::string median_spread(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, format, median(v));
  std::snprintf(b, sizeof b, format, *std::min_element(v.begin(), v.end()));
  std::snprintf(c, sizeof c, format, *std::max_element(v.begin(), v.end()));
  return std::string(a) + " (" + b + "-" + c + ")";
}

}  // namespace norvane::bench
