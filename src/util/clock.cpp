/*
 * Reads the system clock as signed counts since the Unix epoch in four units and the steady clock
 * for elapsed time, and formats UTC times with gmtime_r and strftime.
 */
#include "util/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace norvane::util {
namespace {
template <class Unit>
int64_t since_epoch() {
  return std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

int64_t unix_seconds() { return since_epoch<std::chrono::seconds>(); }
int64_t unix_millis() { return since_epoch<std::chrono::milliseconds>(); }
int64_t unix_micros() { return since_epoch<std::chrono::microseconds>(); }
int64_t unix_nanos() { return since_epoch<std::chrono::nanoseconds>(); }

int64_t monotonic_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string format_utc(int64_t seconds, const char* strftime_format) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[128];
  const size_t n = std::strftime(buf, sizeof buf, strftime_format, &tm);
  // strftime returns 0 when the result does not fit in 128 bytes, and that gives an empty string.
  return std::string(buf, n);
}

std::string rfc3339_now() {
  const int64_t ns = unix_nanos();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Before 1970 ns is negative and division truncates toward zero: -1500000000 gives secs -1 and
  // frac -500000000, which this adjusts to -2 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  char tail[32];
  std::snprintf(tail, sizeof tail, ".%09lld+00:00", static_cast<long long>(frac));
  // Seconds and fraction come from one reading, so they always agree.
  return format_utc(secs, "%Y-%m-%dT%H:%M:%S") + tail;
}

}  // namespace norvane::util
