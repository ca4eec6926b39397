/*
 * Reads decimal text with std::from_chars, first turning away what the grammar forbids and
 * stripping a leading '+', which from_chars refuses. Floats are checked character by character,
 * then for sign misuse, then must be consumed whole; overflow and underflow are read again with
 * strtof or strtod, so they give a value instead of failing. The integer readers accept digits
 * only and fail on any value outside their 64-bit range.
 */
#include "util/number_text.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

namespace norvane::util {
namespace {

// Only the characters of the accepted grammar; std::from_chars also takes "nan(...)".
bool plausible(std::string_view t) {
  // Letters pass so that inf, infinity and nan in any case reach from_chars; parentheses and
  // blanks are refused here.
  if (t.empty()) return false;
  for (const char c : t) {
    const bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+' ||
                    (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

template <class Float>
std::optional<Float> parse_float(std::string_view text) {
  if (!plausible(text)) return std::nullopt;
  std::string_view body = text;
  // Only one '+' is removed; "++5" and "+-5" are refused.
  if (body.front() == '+') {
    body.remove_prefix(1);
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  }
  std::string_view digits = body.front() == '-' ? body.substr(1) : body;
  // After one '-' no further sign may follow, so "--5" is refused.
  if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
  Float value{};
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Trailing text fails here, e.g. "1.5x": 'x' passes the character check but from_chars stops
  // before it.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives ±infinity and underflow ±0, as a decimal reader should.
    const std::string copy(body);
    errno = 0;
    if constexpr (sizeof(Float) == sizeof(float)) {
      return std::strtof(copy.c_str(), nullptr);
    } else {
      return std::strtod(copy.c_str(), nullptr);
    }
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parse_decimal_double(std::string_view text) { return parse_float<double>(text); }
std::optional<float> parse_decimal_float(std::string_view text) { return parse_float<float>(text); }

// "+" alone becomes empty and fails; "-1" fails the digit check; "18446744073709551616" fails as
// out of range.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> parse_signed_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The '+' is dropped only after the digit check, and a '-' stays for from_chars;
  // "9223372036854775808" fails as out of range.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace norvane::util
