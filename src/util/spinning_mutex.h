// SpinningMutex: a mutex for short sections that threads take in turn. Taking it when it is
// free, and giving it back when nobody sleeps on it, is one atomic instruction and no system
// call; a thread that finds it held first spins a short, bounded while (the holder is likely
// out soon), looking at it less and less often, and only then sleeps until woken. It is not
// fair: a thread that gives it back and asks again at once may get it again before a waiter
// does, which keeps the section's data in one CPU's cache for a run of calls. Meets
// BasicLockable (std::lock_guard).
#pragma once
#include <atomic>
#include <cstdint>

namespace norvane::util {

// It fills a cache line of its own, so waiters polling it never slow what the holder
// writes next to it.
class alignas(64) SpinningMutex {
 public:
  SpinningMutex() = default;
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;

  void lock() noexcept {
    uint32_t expected = kFree;
    if (state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lock_contended();
  }
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers) state_.notify_one();
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  // Held, and a thread may be asleep waiting for it: its release wakes one.
  static constexpr uint32_t kHeldWithSleepers = 2;

  void lock_contended() noexcept;
  // Spins for a bounded while; true when it took the mutex, setting the state to `taken_as`.
  bool spin_for(uint32_t taken_as) noexcept;

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace norvane::util
