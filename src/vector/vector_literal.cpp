#include "vector/vector_literal.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace norvane::vector {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// True when `s` is digits with an optional fraction and exponent; also tells whether any
// significant (non-zero) digit occurs and the decimal exponent of the first one, so an
// out-of-range value can be told apart as overflow or underflow.
bool is_decimal(std::string_view s, long long& leading_exponent, bool& nonzero) {
  size_t i = 0;
  size_t digits = 0;
  long long position = 0;  // exponent of the digit being read, relative to the point
  long long first_nonzero = 0;
  nonzero = false;
  size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  digits += int_digits;
  position = static_cast<long long>(int_digits) - 1;
  for (size_t j = 0; j < int_digits; ++j, --position) {
    if (s[j] != '0' && !nonzero) nonzero = true, first_nonzero = position;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      if (s[i] != '0' && !nonzero) nonzero = true, first_nonzero = position;
      ++i, ++digits, --position;
    }
  }
  if (digits == 0) return false;
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i, ++exp_digits;
    }
    if (exp_digits == 0) return false;
    if (negative) exponent = -exponent;
  }
  leading_exponent = first_nonzero + exponent;
  return i == s.size();
}

}  // namespace

std::expected<float, std::string> vector_literal_items_next(std::string_view piece) {
  const std::string_view text = trim(piece);
  const auto invalid = [&] { return std::unexpected("Invalid float: '" + std::string(text) + "'"); };
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const float sign = negative ? -1.0f : 1.0f;
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return sign * std::numeric_limits<float>::infinity();
  }
  if (equals_ignoring_case(body, "nan")) return std::copysign(std::numeric_limits<float>::quiet_NaN(), sign);
  long long leading_exponent = 0;
  bool nonzero = false;
  if (!is_decimal(body, leading_exponent, nonzero)) return invalid();
  float value = 0.0f;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Too large for a float gives infinity, too small rounds to zero (or a subnormal,
    // which the double reading then narrows).
    double wide = 0.0;
    const auto [wide_end, wide_error] = std::from_chars(body.data(), body.data() + body.size(), wide);
    if (wide_error == std::errc()) {
      value = static_cast<float>(wide);
    } else {
      value = (nonzero && leading_exponent > 0) ? std::numeric_limits<float>::infinity() : 0.0f;
    }
  } else if (error != std::errc() || end != body.data() + body.size()) {
    return invalid();
  }
  return sign * value;
}

}  // namespace norvane::vector
