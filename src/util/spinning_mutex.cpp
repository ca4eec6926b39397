#include "util/spinning_mutex.h"

#include <algorithm>
#include <chrono>

#include "util/assert.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace norvane::util {
namespace {

// How long a waiter spins before it sleeps. A sleep and the wake that ends it cost the
// waiter and the thread that wakes it a few microseconds of system calls each. A waiter
// first defers to a holder that keeps coming back (kPatience), then looks for its turn at
// most every kLongestGap: this leaves it many looks before it sleeps (with 50 microseconds,
// four threads on 50 ns sections lost a tenth of their throughput to sleeps and wakes).
constexpr std::chrono::microseconds kSpinLimit{200};
// How long the one waiter that is awake for the sleepers spins. Calls long enough that
// waiters sleep (an insert, a sync) leave the holder waking a sleeper at its release each
// time the awake waiter gives up; each wake is a system call and an interrupt to another
// CPU, costing the holder about as much as a tenth of an insert. Spinning this long, one
// waiter at a time, makes that one wake per millisecond rather than one per few calls.
constexpr std::chrono::microseconds kAwakeSpinLimit{1000};
// The longest time between two looks at the state. Each look pulls the state's cache line
// over from the holder, who pays to take it back at its next lock or unlock; the gaps grow
// from a few nanoseconds to this, so a short wait is still seen soon and a long one costs
// the holder little. Counted in time, not in pause instructions: a pause takes about 12 ns
// on some cores and 35 on others.
constexpr std::chrono::nanoseconds kLongestGap{std::chrono::microseconds{10}};
// How long a waiter leaves the mutex to a holder that keeps taking it again. A caller
// between two calls frees the mutex for a moment; a waiter taking it then moves the call,
// and the data calls work on, to another CPU, which made calls on a shared handle up to a
// third slower than on one thread. So a waiter that finds it free takes it only when it was
// free at its last look too with nobody taking it in between (the holder has left), or
// once it has waited this long (so every waiter still gets in).
constexpr std::chrono::microseconds kPatience{20};
// When a waiter finds the mutex free, it looks again after its current gap, but no later
// than this, to see whether the holder came back: about a caller's work between two calls,
// far shorter than a call.
constexpr std::chrono::microseconds kSecondLook{2};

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
  auto now = Clock::now();
  const auto impatient_at = now + kPatience;
  auto deadline = now + (awake ? kAwakeSpinLimit : kSpinLimit);
  std::chrono::nanoseconds gap{0};
  bool saw_free = false;
  uint32_t takes_when_free = 0;
  for (;;) {
    // Acquire: a release seen here comes with the count of takes before it.
    uint32_t seen = state_.load(std::memory_order_acquire);
    bool look_again_soon = false;
    if ((seen & kLocked) == 0) {
      const uint32_t takes = takes_.load(std::memory_order_relaxed);
      const bool holder_left = saw_free && takes == takes_when_free;
      if (holder_left || now >= impatient_at) {
        if (state_.compare_exchange_weak(seen, taken_from(seen, awake), std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          count_take();
          return true;
        }
        continue;
      }
      saw_free = true;
      takes_when_free = takes;
      look_again_soon = true;
    } else if (!awake && (seen & kAwake) == 0 && has_sleepers(seen)) {
      // Sleepers wait and nobody else is awake for them: this thread says it is, so the
      // holder's release does not make a system call to wake one.
      awake = state_.compare_exchange_weak(seen, seen | kAwake, std::memory_order_relaxed);
      if (awake) deadline = Clock::now() + kAwakeSpinLimit;
      continue;
    }
    if (now >= deadline) return false;
    gap = std::min<std::chrono::nanoseconds>(kLongestGap, gap * 2 + std::chrono::nanoseconds{20});
    const auto next_look = now + (look_again_soon ? std::min<std::chrono::nanoseconds>(gap, kSecondLook) : gap);
    do {
      for (int i = 0; i < 4; ++i) cpu_relax();
      now = Clock::now();
    } while (now < next_look);
  }
}

bool SpinningMutex::take_or_count_as_sleeper(bool awake) noexcept {
  uint32_t seen = state_.load(std::memory_order_relaxed);
  for (;;) {
    const bool free = (seen & kLocked) == 0;
    const uint32_t next = free ? taken_from(seen, awake) : (seen + kOneSleeper) & ~(awake ? kAwake : 0u);
    if (state_.compare_exchange_weak(seen, next, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      if (free) count_take();
      return free;
    }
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
