// SpinningMutex: a mutex for short sections that threads take in turn. Taking it when it is
// free, and giving it back when nobody waits, is one atomic instruction and no system call.
// A thread that finds it held spins only while spinning pays: while the holder is seen to
// make progress on another processor, and for a bounded while; it sleeps at once when the
// holder cannot be running (it last ran on the waiter's own processor) or the waiter itself
// was held off its processor, and after a short while with no progress. A waiter whose own
// processor was lately taken from it by other work spins only briefly: there a spin is paid
// for with the waiter's share of that processor. One waiter at a time
// stays awake for the sleepers, so a holder that gives the mutex back and takes it again
// while others sleep pays for a wake now and then rather than at every release.
// Not fair in the short run, on purpose: a holder that asks again at once keeps it, and a
// waiter takes it when the holder has left or after a short patience, so a run of calls
// stays on one processor with its data in that processor's cache. Fair within a bound: a
// waiter that has waited about a millisecond is handed the mutex by the next release instead
// of racing for it, and sleepers left asleep that long are woken to claim it, whatever the
// processors are doing. Meets BasicLockable (std::lock_guard).
#pragma once
#include <atomic>
#include <chrono>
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
    // Looked at first, for the reason unlock gives: free with sleepers counted, the mutex
    // is taken with one compare-and-swap, not one that fails expecting it bare and another.
    uint32_t expected = state_.load(std::memory_order_relaxed);
    if ((expected & kLocked) == 0 && state_.compare_exchange_strong(expected, expected | kLocked,
                                                                    std::memory_order_acquire,
                                                                    std::memory_order_relaxed)) {
      if (expected == kFree) {
        // Nobody waits: where it runs matters to no one yet, and asking costs a call.
        note_take(kUnknownCpu);
      } else {
        // Sleepers wait: one that wakes on this processor learns that spinning cannot help.
        note_contended_take();
      }
      return;
    }
    lock_contended();
  }
  void unlock() noexcept {
    // Looked at first: while sleepers are counted (on a processor they share with the
    // holder, until a woken one gets to run) a compare-and-swap expecting the bare lock bit
    // would fail at every release, and a failed one costs as much as one that succeeds.
    uint32_t expected = state_.load(std::memory_order_relaxed);
    if (expected == kLocked &&
        state_.compare_exchange_strong(expected, kFree, std::memory_order_release, std::memory_order_relaxed)) {
      return;
    }
    unlock_contended(expected);
  }

 private:
  // The state: the lock bit, the awake bit, the heir's three bits, and above them the number
  // of sleepers.
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kLocked = 1;
  // A waiter is awake (spinning, or woken and on its way) and will take the mutex or pass
  // this duty on before it sleeps: a release need not wake anyone.
  static constexpr uint32_t kAwake = 2;
  // A waiter has waited past the bound and is next: the release hands the mutex to it (the
  // lock bit stays set) rather than freeing it for whoever comes first. There is one heir
  // at a time: the bit stays until the heir has claimed what it was handed.
  static constexpr uint32_t kHeir = 4;
  // The heir sleeps, on `hand_overs_`: the release that hands it the mutex wakes it.
  static constexpr uint32_t kHeirSleeps = 8;
  // The release has handed the mutex to the heir, which owns it from here; the heir clears
  // this bit and its own when it sees it.
  static constexpr uint32_t kHanded = 16;
  static constexpr uint32_t kOneSleeper = 32;

  using Clock = std::chrono::steady_clock;
  enum class SpinEnd { Took, Heir, Sleep };

  static bool has_sleepers(uint32_t state) noexcept { return state >= kOneSleeper; }
  // The state `seen` with the mutex taken by a thread, which drops the awake bit it carries.
  static uint32_t taken_from(uint32_t seen, bool awake) noexcept { return (seen | kLocked) & ~(awake ? kAwake : 0u); }

  static constexpr int32_t kUnknownCpu = -1;
  // What the holder notes on taking the mutex; only the holder writes these, so plain
  // stores will do, and waiters read them.
  void note_take(int32_t cpu) noexcept {
    takes_.store(takes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    holder_cpu_.store(cpu, std::memory_order_relaxed);
  }
  // The same, with the processor this thread runs on.
  void note_contended_take() noexcept;
  void lock_contended() noexcept;
  // Whether the holder took the mutex on the processor this thread runs on: then it is not
  // running, and spinning cannot help.
  bool holder_is_off_cpu() const noexcept;
  void unlock_contended(uint32_t seen) noexcept;
  // Spins while spinning pays: ends on taking the mutex, on becoming the heir, or when the
  // thread should sleep. `awake` says whether this thread carries the awake bit (it drops it
  // on taking the mutex or becoming the heir), and is updated. `since`: when the thread
  // began to wait.
  SpinEnd spin_for(bool& awake, Clock::time_point since) noexcept;
  // The heir waits until the release hands it the mutex: it spins while that may come soon,
  // then sleeps.
  void wait_as_heir() noexcept;
  // The heir takes what it was handed: true once the release has handed it the mutex.
  bool claim_if_handed(uint32_t seen) noexcept;
  // Takes the mutex if it is free, or counts this thread among the sleepers (dropping the
  // awake bit it carries): true when it took the mutex.
  bool take_or_count_as_sleeper(bool awake) noexcept;
  void wake_one_if_none_awake(uint32_t state) noexcept;
  // Wakes a sleeper when sleepers have been left asleep past the bound while others take
  // the mutex; the sleeper, woken, claims it as the heir.
  void wake_a_neglected_sleeper(Clock::time_point now) noexcept;
  void wake_one_sleeper() noexcept;

  std::atomic<uint32_t> state_{kFree};
  // How many times the mutex was taken: a waiter that sees it free twice with the same count
  // knows the holder did not come back in between, and one that sees the count move knows
  // the holders are running.
  std::atomic<uint32_t> takes_{0};
  // The processor the holder took the mutex on (kUnknownCpu when it took it with nobody
  // waiting): a waiter running on that processor knows the holder is not running, and that
  // spinning cannot help.
  std::atomic<int32_t> holder_cpu_{kUnknownCpu};
  // Sleepers wait on this count of wakes, not on the state: it only grows, so a wake that
  // comes between a thread counting itself a sleeper and its sleep is never missed, however
  // the state moved in between.
  std::atomic<uint32_t> wakes_{0};
  // The heir sleeps on this count of hand-overs, for the same reason.
  std::atomic<uint32_t> hand_overs_{0};
  // When a sleeper was last woken, or the first of the present sleepers began to sleep
  // (steady clock, nanoseconds): sleepers left longer than the bound are owed a wake.
  std::atomic<int64_t> sleepers_served_at_{0};
};

}  // namespace norvane::util
