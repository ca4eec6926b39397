// Reading numbers written as decimal text: optional sign, digits with optional fraction
// and exponent, and the words inf, infinity and nan in any letter case. The whole text
// must be the number (no surrounding blanks). Values beyond the range become infinite.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace norvane::util {

std::optional<double> parse_decimal_double(std::string_view text);
std::optional<float> parse_decimal_float(std::string_view text);
// An optional '+', then decimal digits only, within 64 bits.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);
// An optional sign, then decimal digits only, within signed 64 bits.
std::optional<int64_t> parse_signed_decimal(std::string_view text);

}  // namespace norvane::util
