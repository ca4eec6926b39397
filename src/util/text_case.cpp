/*
 * Case-insensitive equality and substring tests. When both inputs are pure ASCII they compare
 * bytes with only A-Z folded and build no string; otherwise they compare the full Unicode
 * lower-cased copies that to_lower_full returns.
 */
#include "util/text_case.h"

#include <algorithm>
#include <string>

#include "util/unicode.h"

namespace norvane::util {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Adding 32 maps 'A'..'Z' onto 'a'..'z'; every other byte, UTF-8 bytes included, comes back
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (is_ascii(a) && is_ascii(b)) return equal_ignoring_ascii_case(a, b);
  return to_lower_full(a) == to_lower_full(b);
}

bool contains_ignoring_case(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (is_ascii(haystack) && is_ascii(needle)) {
    auto found = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                             [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
    return found != haystack.end();
  }
  // Full lower-casing can change byte lengths (U+0130 becomes two code points), so the search runs
  // on lowered copies rather than byte against byte.
  return to_lower_full(haystack).find(to_lower_full(needle)) != std::string::npos;
}

}  // namespace norvane::util
