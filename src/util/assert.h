// NORVANE_ASSERT(condition): an invariant the code itself guarantees, stated where it holds.
// Checked in builds made with the NORVANE_ASSERTS option on (every test, sanitizer and fuzz
// build, Release ones included), where a broken one names itself on standard error and
// aborts; compiled out of a user's build, where the condition is not evaluated. Never for
// what a file, a log or a caller may get wrong: that stays an error value.
#pragma once

#if defined(NORVANE_ASSERTS_ENABLED)
#include <cstdio>
#include <cstdlib>

namespace norvane::util {

[[noreturn]] inline void assertion_failed(const char* condition, const char* file, int line, const char* function) {
  std::fprintf(stderr, "norvane_db: broken invariant '%s' in %s at %s:%d\n", condition, function, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace norvane::util

#define NORVANE_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::norvane::util::assertion_failed(#condition, __FILE__, __LINE__, __func__))
#else
// Still compiled (the names it uses stay checked), never evaluated.
#define NORVANE_ASSERT(condition) static_cast<void>(sizeof(!(condition)))
#endif
