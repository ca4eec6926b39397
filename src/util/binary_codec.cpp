/*
 * Decodes the variable-size parts of the binary encoding on top of BinaryReader's fixed-width
 * reads: strict 0/1 bytes for booleans and option tags, length-prefixed byte strings and UTF-8
 * texts, raw fixed-size spans, bounded enum indexes and reserve limits. Every read checks
 * remaining() before touching data_, so no read goes past the input. utf8_error is a standalone
 * validator that backs both text() and is_valid_utf8.
 */
#include "util/binary_codec.h"

namespace norvane::util {

std::expected<bool, std::string> BinaryReader::zero_or_one(std::string_view refusal) {
  auto v = u8();
  if (!v) return std::unexpected(v.error());
  // A byte of 2, for instance, yields the refusal text followed by "2".
  if (*v > 1) return std::unexpected(std::string(refusal) + std::to_string(*v));
  return *v == 1;
}

std::expected<bool, std::string> BinaryReader::boolean() {
  return zero_or_one("invalid u8 while decoding bool, expected 0 or 1, found ");
}

std::expected<std::string, std::string> BinaryReader::bytes() {
  auto len = u64();
  if (!len) return std::unexpected(len.error());
  // The length prefix has already been consumed; comparing it with remaining() before building the
  // string keeps a corrupt length from allocating or reading past the input.
  if (*len > remaining()) return std::unexpected(std::string("io error: "));
  // The cast cannot truncate, because *len is at most remaining(), a size_t.
  std::string out(reinterpret_cast<const char*>(data_.data() + pos_), static_cast<size_t>(*len));
  pos_ += static_cast<size_t>(*len);
  return out;
}

std::expected<std::string, std::string> BinaryReader::text() {
  auto s = bytes();
  if (!s) return s;
  // Validation runs after the bytes are consumed, so a refused text still leaves the position past
  // it.
  if (auto err = utf8_error(*s)) return std::unexpected("string is not valid utf8: " + *err);
  return s;
}

std::expected<std::span<const uint8_t>, std::string> BinaryReader::raw(size_t n) {
  if (n > remaining()) return std::unexpected(std::string(kUnexpectedEof));
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::expected<bool, std::string> BinaryReader::option_tag() { return zero_or_one("tag for enum is not valid, found "); }

// A member-function pointer lets text() and bytes() share the tag handling; tag 0 returns an empty
// optional without reading further.
std::expected<std::optional<std::string>, std::string> BinaryReader::optional_of(
    std::expected<std::string, std::string> (BinaryReader::*read)()) {
  auto tag = option_tag();
  if (!tag) return std::unexpected(tag.error());
  if (!*tag) return std::optional<std::string>{};
  auto s = (this->*read)();
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

std::expected<uint32_t, std::string> BinaryReader::variant(uint32_t variants, std::string_view expectation) {
  auto v = u32();
  if (!v) return std::unexpected(v.error());
  // With variants 6, indexes 0 to 5 pass and 6 is refused.
  if (*v >= variants) {
    return std::unexpected("invalid value: integer `" + std::to_string(*v) + "`, expected " + std::string(expectation));
  }
  return *v;
}

size_t BinaryReader::reservable(uint64_t count, size_t min_entry_bytes) const {
  // For a count of 1000, a minimum of 8 bytes and 40 bytes left, this gives 5; a minimum of 0 is
  // treated as 1 to avoid dividing by zero.
  const size_t fits = remaining() / (min_entry_bytes == 0 ? 1 : min_entry_bytes);
  return count < fits ? static_cast<size_t>(count) : fits;
}

std::optional<std::string> utf8_error(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    // Lead bytes 0x80 to 0xC1 (continuation bytes and overlong two-byte leads) and 0xF5 and above
    // fall to the one-byte error below.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    size_t j = 1;
    // j counts the bytes accepted so far, the lead included; the loop stops at the end of input or
    // at the first byte that is not a continuation.
    for (; j < len && i + j < n; ++j) {
      const unsigned char cc = s[i + j];
      if ((cc & 0xC0) != 0x80) break;
      cp = (cp << 6) | (cc & 0x3F);
      if (j == 1) {
        // Reject overlongs, surrogates and code points past U+10FFFF at the second byte.
        if ((len == 3 && c == 0xE0 && cc < 0xA0) || (len == 3 && c == 0xED && cc > 0x9F) ||
            (len == 4 && c == 0xF0 && cc < 0x90) || (len == 4 && c == 0xF4 && cc > 0x8F)) {
          break;
        }
      }
    }
    // "E2 82" at the end of input gives j 2 and the incomplete message; "E2 41", or a second byte
    // refused above, gives j 1 and "invalid utf-8 sequence of 1 bytes".
    if (j < len) {
      if (i + j >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(j) + " bytes from index " + std::to_string(i);
    }
    i += len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !utf8_error(text).has_value(); }

}  // namespace norvane::util
