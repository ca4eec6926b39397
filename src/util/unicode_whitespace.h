// Trimming of white space as Unicode defines it (the White_Space property: ASCII blanks
// and controls \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Works on UTF-8 bytes; bytes that are not valid UTF-8 are
// never taken for white space, so any input is safe.
#pragma once
#include <string_view>

namespace norvane::util {

bool is_unicode_whitespace(char32_t code_point);

std::string_view trim_unicode_whitespace_start(std::string_view text);
std::string_view trim_unicode_whitespace_end(std::string_view text);
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace norvane::util
