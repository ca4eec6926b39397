#include "util/spinning_mutex.h"

#include <chrono>

#include "util/assert.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace norvane::util {
namespace {

// How long a waiter spins before it sleeps. A sleep and the wake that ends it cost the
// waiter and the thread that wakes it a few microseconds of system calls each; a caller
// that takes turns with others on short calls gets in well within this.
constexpr std::chrono::microseconds kSpinLimit{50};
// How long the one waiter that is awake for the sleepers spins. Calls long enough that
// waiters sleep (an insert, a sync) leave the holder waking a sleeper at its release each
// time the awake waiter gives up; each wake is a system call and an interrupt to another
// CPU, costing the holder about as much as a tenth of an insert. Spinning this long, one
// waiter at a time, makes that one wake per millisecond rather than one per few calls.
constexpr std::chrono::microseconds kAwakeSpinLimit{1000};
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

bool SpinningMutex::spin_for(bool& awake) noexcept {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + (awake ? kAwakeSpinLimit : kSpinLimit);
  int pauses = 1;
  for (unsigned looks = 1;; ++looks) {
    uint32_t seen = state_.load(std::memory_order_relaxed);
    if ((seen & kLocked) == 0) {
      if (state_.compare_exchange_weak(seen, taken_from(seen, awake), std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
        return true;
      }
      continue;
    }
    // Sleepers wait and nobody else is awake for them: this thread says it is, so the
    // holder's release does not make a system call to wake one.
    if (!awake && (seen & kAwake) == 0 && has_sleepers(seen)) {
      awake = state_.compare_exchange_weak(seen, seen | kAwake, std::memory_order_relaxed);
      if (awake) deadline = Clock::now() + kAwakeSpinLimit;
      continue;
    }
    if (looks % 8 == 0 && Clock::now() >= deadline) return false;
    for (int i = 0; i < pauses; ++i) cpu_relax();
    if (pauses < kLongestPause) pauses *= 2;
  }
}

bool SpinningMutex::take_or_count_as_sleeper(bool awake) noexcept {
  uint32_t seen = state_.load(std::memory_order_relaxed);
  for (;;) {
    const bool free = (seen & kLocked) == 0;
    const uint32_t next = free ? taken_from(seen, awake) : (seen + kOneSleeper) & ~(awake ? kAwake : 0u);
    if (state_.compare_exchange_weak(seen, next, std::memory_order_seq_cst, std::memory_order_relaxed)) return free;
  }
}

void SpinningMutex::lock_contended() noexcept {
  bool awake = false;
  for (;;) {
    if (spin_for(awake)) return;
    // The wakes are read before the thread counts itself: a release that sees it counted
    // wakes after this read, so the sleep below cannot miss it.
    const uint32_t wakes_seen = wakes_.load(std::memory_order_seq_cst);
    if (take_or_count_as_sleeper(awake)) return;
    // Whatever ended the sleep (this wake or an earlier one), the thread is awake now and
    // carries the awake bit's duty: it takes the mutex, or drops the bit before it sleeps
    // again, so a release after that wakes another sleeper.
    wakes_.wait(wakes_seen, std::memory_order_seq_cst);
    const uint32_t before = state_.fetch_sub(kOneSleeper, std::memory_order_relaxed);
    NORVANE_ASSERT(has_sleepers(before));
    awake = true;
  }
}

void SpinningMutex::wake_one_if_none_awake(uint32_t state) noexcept {
  for (;;) {
    if (!has_sleepers(state) || (state & (kLocked | kAwake)) != 0) return;
    if (state_.compare_exchange_weak(state, state | kAwake, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      wakes_.fetch_add(1, std::memory_order_seq_cst);
      wakes_.notify_one();
      return;
    }
  }
}

}  // namespace norvane::util
