#include "util/spinning_mutex.h"

#include <algorithm>

#include "util/assert.h"
#include "util/platform.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace norvane::util {
namespace {

using Clock = std::chrono::steady_clock;

// How long a waiter waits before the mutex is handed to it. Waiters race for the mutex, and
// the thread that just held it usually wins (it is running, with the data in its cache); on
// a processor shared by more threads than it can run, a waiter may lose that race for
// seconds. Past this, the waiter is the heir: the next release hands it the mutex.
constexpr std::chrono::microseconds kHandOverAfter{1000};
// How long a waiter spins at most before it sleeps. A sleep and the wake that ends it cost
// the waiter and the thread that wakes it a few microseconds of system calls each. A waiter
// first defers to a holder that keeps coming back (kPatience), then looks for its turn at
// most every kLongestGap: this leaves it many looks before it sleeps.
constexpr std::chrono::microseconds kSpinLimit{200};
// How long the one waiter that is awake for the sleepers spins at most. Calls long enough
// that waiters sleep (an insert, a sync) leave the holder waking a sleeper at its release
// each time the awake waiter gives up; each wake is a system call and an interrupt to
// another processor. Spinning this long, one waiter at a time and only while the holders are
// seen to run, makes that one wake per millisecond rather than one per few calls.
constexpr std::chrono::microseconds kAwakeSpinLimit{1000};
// How long a waiter spins without seeing the mutex taken again or freed. A holder that
// makes no progress for this long (longer than a call that waits for no disk) is most likely
// off its processor, taken from it by other work; spinning then takes a processor from the
// holder or from that work, and pays nothing.
constexpr std::chrono::microseconds kStall{50};
// A waiter whose look at the mutex comes this much later than it meant was itself held off
// its processor: there are more threads than processors to run them, and it sleeps.
constexpr std::chrono::microseconds kHeldOff{50};
// The longest time between two looks at the state. Each look pulls the state's cache line
// over from the holder, who pays to take it back at its next lock or unlock; the gaps grow
// from a few nanoseconds to this, so a short wait is still seen soon and a long one costs
// the holder little. Counted in time, not in pause instructions: a pause takes about 12 ns
// on some cores and 35 on others.
constexpr std::chrono::nanoseconds kLongestGap{std::chrono::microseconds{10}};
// How long a waiter leaves the mutex to a holder that keeps taking it again. A caller
// between two calls frees the mutex for a moment; a waiter taking it then moves the call,
// and the data calls work on, to another processor, which made calls on a shared handle up
// to a third slower than on one thread. So a waiter that finds it free takes it only when it
// was free at its last look too with nobody taking it in between (the holder has left), or
// once it has waited this long (so every waiter still gets in).
constexpr std::chrono::microseconds kPatience{20};
// When a waiter finds the mutex free, it looks again after its current gap, but no later
// than this, to see whether the holder came back: about a caller's work between two calls,
// far shorter than a call.
constexpr std::chrono::microseconds kSecondLook{2};

// How long a waiter spins at most while its processor is shared with other work: long
// enough for a holder that runs to end a short call. The scheduler splits that processor
// between the waiter and the other work, so a longer spin is paid for with the waiter's own
// calls, and the holder, on a processor shared as well, is often not running at all.
constexpr std::chrono::microseconds kSharedSpinLimit{80};
// How long a thread taken off its processor by other work counts its processor as shared,
// and how often it asks the kernel whether it was (a system call).
constexpr std::chrono::milliseconds kSharedFor{20};
constexpr std::chrono::milliseconds kAskEvery{1};

// Brings this thread's record of its own preemptions up to date (asking the kernel at most
// every kAskEvery) and returns whether its processor was lately shared with other work: the
// thread was taken off it while it could still run.
bool refresh_processor_shared(Clock::time_point now) noexcept {
  thread_local Clock::time_point asked_at{};
  thread_local Clock::time_point preempted_at{};
  thread_local uint64_t preemptions = 0;
  if (now - asked_at >= kAskEvery) {
    const uint64_t seen = times_preempted();
    if (seen != preemptions && asked_at != Clock::time_point{}) preempted_at = now;
    preemptions = seen;
    asked_at = now;
  }
  return preempted_at != Clock::time_point{} && now - preempted_at < kSharedFor;
}

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

inline int64_t nanoseconds(Clock::time_point t) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A waiter's pace between two looks: gaps that double from a few nanoseconds to kLongestGap.
// It ends early, telling so, when the waiter finds it was held off its processor.
class Pace {
 public:
  explicit Pace(Clock::time_point now) : now_(now) {}
  Clock::time_point now() const noexcept { return now_; }
  // Waits until the next look, at most `cap` away: false when the waiter was held off.
  bool wait_next(std::chrono::nanoseconds cap = kLongestGap) noexcept {
    gap_ = std::min<std::chrono::nanoseconds>(kLongestGap, gap_ * 2 + std::chrono::nanoseconds{20});
    const auto next_look = now_ + std::min(gap_, cap);
    do {
      for (int i = 0; i < 4; ++i) cpu_relax();
      const auto before = now_;
      now_ = Clock::now();
      if (now_ - before >= kHeldOff) return false;
    } while (now_ < next_look);
    return true;
  }

 private:
  Clock::time_point now_;
  std::chrono::nanoseconds gap_{0};
};

// Whether the holders are seen to run: the count of takes moves, or the mutex is seen free.
class Progress {
 public:
  Progress(Clock::time_point now, uint32_t takes) : last_seen_(now), takes_(takes) {}
  void saw(Clock::time_point now, uint32_t takes, bool free) noexcept {
    if (free || takes != takes_) last_seen_ = now;
    takes_ = takes;
  }
  bool stalled(Clock::time_point now) const noexcept { return now - last_seen_ >= kStall; }

 private:
  Clock::time_point last_seen_;
  uint32_t takes_;
};

}  // namespace

void SpinningMutex::note_contended_take() noexcept { note_take(current_cpu()); }

bool SpinningMutex::holder_is_off_cpu() const noexcept {
  const int32_t holder = holder_cpu_.load(std::memory_order_relaxed);
  return holder >= 0 && holder == current_cpu();
}

SpinningMutex::SpinEnd SpinningMutex::spin_for(bool& awake, Clock::time_point since) noexcept {
  Pace pace(Clock::now());
  const auto impatient_at = pace.now() + kPatience;
  const auto heir_at = since + kHandOverAfter;
  const bool shared = refresh_processor_shared(pace.now());
  auto deadline = pace.now() + (shared ? kSharedSpinLimit : awake ? kAwakeSpinLimit : kSpinLimit);
  Progress progress(pace.now(), takes_.load(std::memory_order_relaxed));
  bool saw_free = false;
  uint32_t takes_when_free = 0;
  for (;;) {
    const auto now = pace.now();
    // Acquire: a release seen here comes with the count of takes before it.
    uint32_t seen = state_.load(std::memory_order_acquire);
    const uint32_t takes = takes_.load(std::memory_order_relaxed);
    const bool free = (seen & kLocked) == 0;
    progress.saw(now, takes, free);
    if (free) {
      const bool holder_left = saw_free && takes == takes_when_free;
      if (holder_left || now >= impatient_at || now >= heir_at) {
        if (state_.compare_exchange_weak(seen, taken_from(seen, awake), std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
          note_contended_take();
          return SpinEnd::Took;
        }
        continue;
      }
      saw_free = true;
      takes_when_free = takes;
      if (!pace.wait_next(kSecondLook)) return SpinEnd::Sleep;
      continue;
    }
    if (now >= heir_at && (seen & kHeir) == 0) {
      // The awake bit's duty ends here as it does on taking the mutex: the hand-over is the
      // next release, and that wakes nobody else.
      if (state_.compare_exchange_weak(seen, (seen | kHeir) & ~(awake ? kAwake : 0u), std::memory_order_relaxed)) {
        awake = false;
        return SpinEnd::Heir;
      }
      continue;
    }
    if (!awake && (seen & kAwake) == 0 && has_sleepers(seen)) {
      // Sleepers wait and nobody else is awake for them: this thread says it is, so the
      // holder's release does not make a system call to wake one.
      awake = state_.compare_exchange_weak(seen, seen | kAwake, std::memory_order_relaxed);
      if (awake && !shared) deadline = Clock::now() + kAwakeSpinLimit;
      continue;
    }
    if (has_sleepers(seen) && (seen & kHeir) == 0) wake_a_neglected_sleeper(now);
    if (holder_is_off_cpu() || progress.stalled(now) || now >= deadline) return SpinEnd::Sleep;
    if (!pace.wait_next()) return SpinEnd::Sleep;
  }
}

void SpinningMutex::wait_as_heir() noexcept {
  Pace pace(Clock::now());
  const auto deadline = pace.now() + (refresh_processor_shared(pace.now()) ? kSharedSpinLimit : kSpinLimit);
  Progress progress(pace.now(), takes_.load(std::memory_order_relaxed));
  // Spins while the hand-over may come soon: the holder is seen to run elsewhere.
  for (;;) {
    if (claim_if_handed(state_.load(std::memory_order_relaxed))) return;
    const auto now = pace.now();
    progress.saw(now, takes_.load(std::memory_order_relaxed), false);
    if (holder_is_off_cpu() || progress.stalled(now) || now >= deadline || !pace.wait_next()) break;
  }
  for (;;) {
    // The hand-overs are read before the heir says it sleeps: a release that sees it say so
    // hands over after this read, so the sleep below cannot miss it.
    const uint32_t hand_overs_seen = hand_overs_.load(std::memory_order_seq_cst);
    uint32_t seen = state_.load(std::memory_order_relaxed);
    while ((seen & (kHanded | kHeirSleeps)) == 0 &&
           !state_.compare_exchange_weak(seen, seen | kHeirSleeps, std::memory_order_seq_cst,
                                         std::memory_order_relaxed)) {
    }
    if (claim_if_handed(seen)) return;
    wait_on_word(hand_overs_, hand_overs_seen);
  }
}

bool SpinningMutex::claim_if_handed(uint32_t seen) noexcept {
  if ((seen & kHanded) == 0) return false;
  NORVANE_ASSERT((seen & (kLocked | kHeir)) == (kLocked | kHeir));
  // Only the heir clears these bits. Acquire: the hand-over comes with what the holder wrote.
  state_.fetch_and(~(kHeir | kHanded), std::memory_order_acquire);
  note_contended_take();
  return true;
}

bool SpinningMutex::take_or_count_as_sleeper(bool awake) noexcept {
  uint32_t seen = state_.load(std::memory_order_relaxed);
  for (;;) {
    const bool free = (seen & kLocked) == 0;
    const uint32_t next = free ? taken_from(seen, awake) : (seen + kOneSleeper) & ~(awake ? kAwake : 0u);
    if (state_.compare_exchange_weak(seen, next, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      if (free) {
        note_contended_take();
      } else if (!has_sleepers(seen)) {
        // The first sleeper: the time sleepers are left asleep counts from now.
        sleepers_served_at_.store(nanoseconds(Clock::now()), std::memory_order_relaxed);
      }
      return free;
    }
  }
}

void SpinningMutex::lock_contended() noexcept {
  const auto since = Clock::now();
  bool awake = false;
  for (;;) {
    switch (spin_for(awake, since)) {
      case SpinEnd::Took:
        return;
      case SpinEnd::Heir:
        wait_as_heir();
        return;
      case SpinEnd::Sleep:
        break;
    }
    // The wakes are read before the thread counts itself: a release that sees it counted
    // wakes after this read, so the sleep below cannot miss it.
    const uint32_t wakes_seen = wakes_.load(std::memory_order_seq_cst);
    if (take_or_count_as_sleeper(awake)) return;
    while (wakes_.load(std::memory_order_seq_cst) == wakes_seen) wait_on_word(wakes_, wakes_seen);
    // Whatever ended the sleep (this wake or an earlier one), the thread is awake now and
    // carries the awake bit's duty: it takes the mutex, or drops the bit before it sleeps
    // again, so a release after that wakes another sleeper.
    const uint32_t before = state_.fetch_sub(kOneSleeper, std::memory_order_relaxed);
    NORVANE_ASSERT(has_sleepers(before));
    sleepers_served_at_.store(nanoseconds(Clock::now()), std::memory_order_relaxed);
    awake = true;
  }
}

void SpinningMutex::unlock_contended(uint32_t seen) noexcept {
  for (;;) {
    NORVANE_ASSERT((seen & kLocked) != 0 && (seen & kHanded) == 0);
    if ((seen & kHeir) != 0) {
      // The hand-over: the lock bit stays set, and the heir owns the mutex from here.
      if (state_.compare_exchange_weak(seen, (seen & ~kHeirSleeps) | kHanded, std::memory_order_seq_cst,
                                       std::memory_order_relaxed)) {
        if ((seen & kHeirSleeps) != 0) {
          hand_overs_.fetch_add(1, std::memory_order_seq_cst);
          wake_one_on_word(hand_overs_);
        }
        return;
      }
      continue;
    }
    const uint32_t left = seen & ~kLocked;
    if (state_.compare_exchange_weak(seen, left, std::memory_order_release, std::memory_order_relaxed)) {
      if (left != kFree) wake_one_if_none_awake(left);
      return;
    }
  }
}

void SpinningMutex::wake_one_if_none_awake(uint32_t state) noexcept {
  for (;;) {
    if (!has_sleepers(state) || (state & (kLocked | kAwake)) != 0) return;
    if (state_.compare_exchange_weak(state, state | kAwake, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      wake_one_sleeper();
      return;
    }
  }
}

void SpinningMutex::wake_a_neglected_sleeper(Clock::time_point now) noexcept {
  const int64_t at = nanoseconds(now);
  int64_t served = sleepers_served_at_.load(std::memory_order_relaxed);
  if (at - served < std::chrono::nanoseconds(kHandOverAfter).count()) return;
  // One waiter wakes one sleeper for all of them.
  if (!sleepers_served_at_.compare_exchange_strong(served, at, std::memory_order_relaxed)) return;
  wake_one_sleeper();
}

void SpinningMutex::wake_one_sleeper() noexcept {
  wakes_.fetch_add(1, std::memory_order_seq_cst);
  wake_one_on_word(wakes_);
}

}  // namespace norvane::util
