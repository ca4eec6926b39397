/*
 * Trims Unicode White_Space from either end of UTF-8 text without ICU. A strict local decoder
 * accepts only well-formed sequences, and a character that fails to decode ends the trim as if it
 * were not white space. The end trim walks back to the lead byte of each last character and
 * decodes only within the bytes still kept.
 */
#include "util/unicode_whitespace.h"

#include <cstddef>
#include <optional>

namespace norvane::util {
namespace {

struct Decoded {
  char32_t code_point;
  size_t length;
};

// Decodes the well-formed UTF-8 sequence that starts at `pos`, if there is one.
std::optional<Decoded> decode_at(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return Decoded{lead, 1};
  size_t length = 0;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is refused; both callers pass pos below text.size(),
  // so the subtraction cannot wrap.
  if (text.size() - pos < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{value, length};
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  // 0x09-0x0D are tab, line feed, vertical tab, form feed and carriage return.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_whitespace_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const auto decoded = decode_at(text, pos);
    if (!decoded || !is_unicode_whitespace(decoded->code_point)) break;
    pos += decoded->length;
  }
  return text.substr(pos);
}

std::string_view trim_unicode_whitespace_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back to the lead byte of the last character (at most three continuation bytes).
    size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // Decoding within the first end bytes keeps the decoder from reading past the current end.
    const auto decoded = decode_at(text.substr(0, end), start);
    // The sequence must end exactly at end; otherwise the bytes before end are not one whole
    // character and trimming stops.
    if (!decoded || start + decoded->length != end || !is_unicode_whitespace(decoded->code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  return trim_unicode_whitespace_end(trim_unicode_whitespace_start(text));
}

}  // namespace norvane::util
