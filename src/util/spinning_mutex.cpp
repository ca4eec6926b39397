#include "util/spinning_mutex.h"

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace norvane::util {
namespace {

// How long a waiter spins before it sleeps. A sleep and the wake that ends it cost the
// waiter and the thread that wakes it a few microseconds of system calls each; a caller
// that takes turns with others on short calls gets in well within this.
constexpr std::chrono::microseconds kSpinLimit{50};
// The longest pause between two looks at the state, in pause instructions (about 35 ns each
// on current x86 cores). Looking pulls the state's cache line over from the holder, who
// then pays to take it back at its next lock or unlock; the pauses grow from one to this,
// so a short wait is still seen soon and a long one costs the holder little.
constexpr int kLongestPause = 128;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

bool SpinningMutex::spin_for(uint32_t taken_as) noexcept {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kSpinLimit;
  int pauses = 1;
  for (unsigned looks = 1;; ++looks) {
    uint32_t seen = state_.load(std::memory_order_relaxed);
    if (seen == kFree &&
        state_.compare_exchange_weak(seen, taken_as, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
    if (looks % 8 == 0 && Clock::now() >= deadline) return false;
    for (int i = 0; i < pauses; ++i) cpu_relax();
    if (pauses < kLongestPause) pauses *= 2;
  }
}

void SpinningMutex::lock_contended() noexcept {
  uint32_t taken_as = kHeld;
  for (;;) {
    if (spin_for(taken_as)) return;
    if (state_.exchange(kHeldWithSleepers, std::memory_order_acquire) == kFree) return;
    state_.wait(kHeldWithSleepers, std::memory_order_relaxed);
    // Woken: others may still sleep, and the mark that had them woken was spent on waking
    // this thread, so from now on it takes the mutex marked again.
    taken_as = kHeldWithSleepers;
  }
}

}  // namespace norvane::util
