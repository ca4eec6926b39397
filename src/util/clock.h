// Wall-clock (UTC) and monotonic time in the units the engine stores.
#pragma once
#include <cstdint>
#include <string>

namespace norvane::util {

int64_t unix_seconds();
int64_t unix_millis();
int64_t unix_micros();
int64_t unix_nanos();
// Monotonic nanoseconds, for elapsed times only.
int64_t monotonic_nanos();
// Current UTC time as RFC 3339 text with nanoseconds, e.g. "2026-12-13T15:02:45.123456789+00:00".
std::string rfc3339_now();
// strftime-style formatting of a UTC time given in Unix seconds.
std::string format_utc(int64_t unix_seconds, const char* strftime_format);

}  // namespace norvane::util
