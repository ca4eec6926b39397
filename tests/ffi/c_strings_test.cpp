/*
 * Tests how the FFI layer checks and converts strings in both directions. validate_c_str gives its
 * error texts for a null pointer and for malformed UTF-8. from_c_string accepts strings only up to
 * its byte limit and reports each rejection as an event. to_c_string cuts its output at an
 * embedded NUL. Each ScopedEventReceiver collects the events raised while its test runs, so the
 * tests can count them and check their text.
 */
#include "ffi/c_strings.h"

#include <gtest/gtest.h>

#include <vector>

#include "util/events.h"

namespace norvane::ffi {
namespace {

TEST(ValidateCStr, NullAndInvalidUtf8) {
  EXPECT_EQ(validate_c_str(nullptr).error(), "string pointer is null");
  // A lone 0xff byte cannot start any UTF-8 sequence, so the error points at index 0; after "ab",
  // the bytes e2 82 begin a three-byte sequence that the terminator cuts short, so the error
  // points at index 2.
  EXPECT_EQ(validate_c_str("\xff").error(), "invalid UTF-8 in C string: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(validate_c_str("ab\xe2\x82").error(), "invalid UTF-8 in C string: incomplete utf-8 byte sequence from index 2");
  EXPECT_TRUE(validate_c_str("héllo").has_value());
}

TEST(FromCString, WindowAndUtf8) {
  std::vector<std::string> events;
  util::ScopedEventReceiver receiver([&](const util::Event& e) { events.emplace_back(e.message); });
  // kMaxCStringBytes - 1 bytes is the longest string accepted, and kMaxCStringBytes bytes is
  // refused; the event text below shows that limit as 4194304.
  std::string longest(kMaxCStringBytes - 1, 'a');
  EXPECT_EQ(from_c_string(longest.c_str())->size(), kMaxCStringBytes - 1);
  std::string too_long(kMaxCStringBytes, 'a');
  EXPECT_FALSE(from_c_string(too_long.c_str()).has_value());
  EXPECT_FALSE(from_c_string("\xff").has_value());
  EXPECT_FALSE(from_c_string(nullptr).has_value());
  // Only two events arrive: the over-long string and the bad UTF-8 each raise one, while the null
  // pointer is refused without raising one.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "FFI: C string exceeds 4194304 byte limit — rejecting");
  EXPECT_EQ(events[1], "FFI: pointer validation failed: invalid UTF-8 in C string: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(ToCString, CutsAtNul) {
  std::vector<std::string> events;
  util::ScopedEventReceiver receiver([&](const util::Event& e) { events.emplace_back(e.message); });
  // Building the string with an explicit length of 5 keeps the embedded NUL, so the conversion
  // sees it at index 2, returns "ab" and raises a single event.
  char* s = to_c_string(std::string("ab\0cd", 5));
  EXPECT_STREQ(s, "ab");
  free_c_string(s);
  // Freeing a null pointer is accepted and raises no event, since the count stays at one.
  free_c_string(nullptr);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "FFI: output string contains NUL byte at pos 2 — truncating");
}

}  // namespace
}  // namespace norvane::ffi
