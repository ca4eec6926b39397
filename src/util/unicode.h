// The library's one Unicode layer (ICU underneath): code-point iteration over UTF-8,
// character properties and full case mapping.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::util {

// Decodes the code point at `pos` of valid UTF-8 text and advances `pos` past it.
// Invalid bytes decode as U+FFFD, one byte at a time.
char32_t next_code_point(std::string_view text, size_t& pos);
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_white_space(char32_t cp);
// Unicode Alphabetic or Numeric (letters and digits of any script).
bool is_alphanumeric(char32_t cp);

// `text` without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);
// The White_Space-separated words of `text`.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode lower-casing (language-neutral): "ẞ" -> "ß", "İ" -> "i̇".
std::string to_lower_full(std::string_view text);
// Full Unicode upper-casing (language-neutral): "ß" -> "SS".
std::string to_upper_full(std::string_view text);

}  // namespace norvane::util
