#include "timeseries/measurement.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace norvane::timeseries {
namespace {

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True when `text` (sign already removed) is digits[.digits][e[sign]digits] with at least
// one mantissa digit.
bool is_plain_decimal(std::string_view text) {
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == text.size();
}

}  // namespace

std::optional<double> read_decimal_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_ascii_case(text, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return negative ? -nan : nan;
  }
  if (!is_plain_decimal(text)) return std::nullopt;
  double value = 0;
  // from_chars rounds to nearest and reports out-of-range values; they become ±inf or ±0
  // as the nearest double would be.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Decide overflow or underflow from the decimal exponent of the leading digit.
    long exponent = 0;
    const size_t e = text.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view digits = text.substr(e + 1);
      const bool exp_negative = !digits.empty() && digits.front() == '-';
      if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
      for (const char c : digits) {
        if (exponent < 100000) exponent = exponent * 10 + (c - '0');
      }
      if (exp_negative) exponent = -exponent;
    }
    const std::string_view mantissa = text.substr(0, e);
    const size_t point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const size_t first_nonzero_whole = whole.find_first_not_of('0');
    long magnitude = 0;
    if (first_nonzero_whole != std::string_view::npos) {
      magnitude = static_cast<long>(whole.size() - first_nonzero_whole) - 1;
    } else if (point != std::string_view::npos) {
      const std::string_view fraction = mantissa.substr(point + 1);
      magnitude = -static_cast<long>(fraction.find_first_not_of('0')) - 1;
    }
    value = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::expected<MeasurementPoint, std::string> make_point(Measurement measurement, int64_t now_ns) {
  MeasurementPoint point;
  point.timestamp = measurement.timestamp_ns.value_or(now_ns);
  for (auto& [name, value] : measurement.numbers) point.fields.insert_or_assign(std::move(name), value);
  for (auto& [name, text] : measurement.texts) {
    if (const auto number = read_decimal_number(text)) {
      point.fields.insert_or_assign(std::move(name), *number);
    } else {
      point.tags.insert_or_assign(std::move(name), std::move(text));
    }
  }
  if (point.fields.empty()) return std::unexpected(std::string("At least one numeric field is required for a measurement."));
  return point;
}

}  // namespace norvane::timeseries
