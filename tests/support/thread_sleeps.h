// How many times a thread went to sleep of its own accord (waited on a timer, a lock, a
// disk): the kernel's count of its voluntary context switches. A busy machine does not move
// it, since a thread taken off its processor by other work is counted apart; so a test can
// tell a call that waited from one that did not without timing either.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace norvane::testing {

// The calling thread's sleeps so far.
uint64_t times_slept();
// The sleeps so far of the thread `tid` (gettid()) of this process; nothing when it cannot
// be read (the thread has ended).
std::optional<uint64_t> times_slept(pid_t tid);

}  // namespace norvane::testing
