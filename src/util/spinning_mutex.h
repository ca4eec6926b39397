// SpinningMutex: a mutex for short sections that threads take in turn. Taking it when it is
// free, and giving it back when nobody sleeps on it, is one atomic instruction and no system
// call; a thread that finds it held first spins a short, bounded while (the holder is likely
// out soon), looking at it less and less often, and only then sleeps until woken. One
// waiter at a time stays awake for the sleepers and spins longer; a release wakes a sleeper
// only when no waiter is awake, so a holder that gives it back and takes it again call after
// call, while others sleep, pays for a wake now and then rather than at every release. It is
// not fair, on purpose: a holder that gives it back and asks again at once keeps it, and a
// waiter takes it only when the holder has left or after a short patience, so a run of
// calls stays on one CPU with its data in that CPU's cache. Meets BasicLockable
// (std::lock_guard).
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
    if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
      count_take();
      return;
    }
    lock_contended();
  }
  void unlock() noexcept {
    const uint32_t left = state_.fetch_sub(kLocked, std::memory_order_release) - kLocked;
    if (left != kFree) wake_one_if_none_awake(left);
  }

 private:
  // The state: the lock bit, the awake bit, and above them the number of sleepers.
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;
  // A waiter is awake (spinning, or woken and on its way) and will take the mutex or pass
  // this duty on before it sleeps: a release need not wake anyone.
  static constexpr uint32_t kAwake = 2;
  static constexpr uint32_t kOneSleeper = 4;

  static bool has_sleepers(uint32_t state) noexcept { return state >= kOneSleeper; }
  // The state `seen` with the mutex taken by a thread, which drops the awake bit it carries.
  static uint32_t taken_from(uint32_t seen, bool awake) noexcept { return (seen | kLocked) & ~(awake ? kAwake : 0u); }

  // Only the holder writes the count of takes, so a plain increment will do; waiters read it.
  void count_take() noexcept { takes_.store(takes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  void lock_contended() noexcept;
  // Spins for a bounded while; true when it took the mutex. `awake` says whether this
  // thread carries the awake bit (it drops it on taking the mutex), and is updated.
  bool spin_for(bool& awake) noexcept;
  // Takes the mutex if it is free, or counts this thread among the sleepers (dropping the
  // awake bit it carries): true when it took the mutex.
  bool take_or_count_as_sleeper(bool awake) noexcept;
  void wake_one_if_none_awake(uint32_t state) noexcept;

  std::atomic<uint32_t> state_{kFree};
  // How many times the mutex was taken: a waiter that sees it free twice with the same count
  // knows the holder did not come back in between.
  std::atomic<uint32_t> takes_{0};
  // Sleepers wait on this count of wakes, not on the state: it only grows, so a wake that
  // comes between a thread counting itself a sleeper and its sleep is never missed, however
  // the state moved in between.
  std::atomic<uint32_t> wakes_{0};
};

}  // namespace norvane::util
