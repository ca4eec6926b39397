/*
 * Decodes UTF-8 one code point at a time, encodes code points back, asks ICU for character
 * properties, and builds trimming, splitting and case mapping on top. next_code_point is the
 * decoder that trim_white_space and split_white_space share, so ill-formed bytes reach them as
 * U+FFFD. Case mapping tries an ASCII byte loop first and falls back to ICU only when some byte is
 * 0x80 or above.
 */
#include "util/unicode.h"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace norvane::util {

char32_t next_code_point(std::string_view text, size_t& pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // pos must be below text.size(): the lead byte is read without a bound check, and cont() bounds
  // only the bytes after it.
  const unsigned char c = s[pos];
  auto cont = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  if (c < 0x80) {
    ++pos;
    return c;
  }
  if (c >= 0xC2 && c <= 0xDF && cont(pos + 1)) {
    const char32_t cp = (char32_t(c & 0x1F) << 6) | (s[pos + 1] & 0x3F);
    pos += 2;
    return cp;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(pos + 1) && cont(pos + 2)) {
    const char32_t cp = (char32_t(c & 0x0F) << 12) | (char32_t(s[pos + 1] & 0x3F) << 6) | (s[pos + 2] & 0x3F);
    // Three-byte values under 0x800 are overlong and D800-DFFF are surrogates; both fall through
    // the four-byte test to U+FFFD.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      pos += 3;
      return cp;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(pos + 1) && cont(pos + 2) && cont(pos + 3)) {
    const char32_t cp = (char32_t(c & 0x07) << 18) | (char32_t(s[pos + 1] & 0x3F) << 12) |
                        (char32_t(s[pos + 2] & 0x3F) << 6) | (s[pos + 3] & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      pos += 4;
      return cp;
    }
  }
  // A rejected sequence consumes only its lead byte, so each continuation byte after it yields its
  // own U+FFFD.
  ++pos;
  return 0xFFFD;
}

// Example: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the two bytes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)) != 0; }

bool is_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_GENERAL_CATEGORY_MASK) & U_GC_N_MASK;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t probe = start;
    // probe != end means the bytes from start do not decode as one character ending exactly at end
    // (a stray continuation byte, say), so trimming stops there.
    if (!is_white_space(next_code_point(text, probe)) || probe != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    const size_t here = pos;
    // pos moves past the character while here keeps its start, where a word begins or the previous
    // word ends.
    const bool blank = is_white_space(next_code_point(text, pos));
    if (blank && word_start != std::string_view::npos) {
      words.push_back(text.substr(word_start, here - word_start));
      word_start = std::string_view::npos;
    } else if (!blank && word_start == std::string_view::npos) {
      word_start = here;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

namespace {
template <class Map>
std::string map_case(std::string_view text, Map map) {
  bool ascii = true;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(text);
    for (char& c : out) c = map(c);
    return out;
  }
  // An empty result tells the callers the text holds non-ASCII bytes; callers tell an empty text
  // apart with text.empty().
  return {};
}
}  // namespace

std::string to_lower_full(std::string_view text) {
  std::string out = map_case(text, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  if (!out.empty() || text.empty()) return out;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

std::string to_upper_full(std::string_view text) {
  std::string out = map_case(text, [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  if (!out.empty() || text.empty()) return out;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

}  // namespace norvane::util
