#include "util/json_canonical.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/json_writer.h"

namespace norvane::util {
namespace {

constexpr int kMaxDepth = 64;

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence starting with lead byte `c` at text[pos]
// (no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8_sequence(std::string_view text, size_t pos) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  const unsigned char c = at(0);
  const size_t left = text.size() - pos;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && is_continuation(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !is_continuation(at(1)) || !is_continuation(at(2))) return 0;
    if (c == 0xE0 && at(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && at(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !is_continuation(at(1)) || !is_continuation(at(2)) || !is_continuation(at(3))) return 0;
    if (c == 0xF0 && at(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && at(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper-case hex is not the writer's form
}

// The end of the run of plain ASCII bytes (0x20 to 0x7F, no quote, no backslash) that
// starts at text[i]: 16 bytes at a time where SSE2 is there, else 8.
size_t plain_ascii_run_end(std::string_view text, size_t i) {
  const char* data = text.data();
  const size_t n = text.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
  while (i + 16 <= n) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // Signed bytes: below 0x20 and 0x80 and up are both less than 0x20.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                                         _mm_cmplt_epi8(block, space));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    const uint64_t quote_bytes = word ^ (kOnes * '"'), backslash_bytes = word ^ (kOnes * '\\');
    // A byte is flagged when it is a quote or a backslash, below 0x20, or 0x80 and up; the
    // lowest flagged byte is a true one (a borrow only flags bytes above it).
    const uint64_t special = ((quote_bytes - kOnes) & ~quote_bytes) | ((backslash_bytes - kOnes) & ~backslash_bytes) |
                             (word - kOnes * 0x20) | word;
    if ((special & kHigh) != 0) return i + static_cast<size_t>(std::countr_zero(special & kHigh)) / 8;
    i += 8;
  }
  return i;
}

// Scans the string literal at text[pos] (an opening quote) in the writer's form; on success
// `pos` is past the closing quote and `escaped` tells whether it held an escape.
bool scan_string(std::string_view text, size_t& pos, bool& escaped) {
  escaped = false;
  size_t i = pos + 1;
  while (i < text.size()) {
    // Runs of plain ASCII (no quote, backslash or control character) skipped a block at a
    // time; the byte that ends a run is looked at below.
    i = plain_ascii_run_end(text, i);
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      pos = i + 1;
      return true;
    }
    if (c < 0x20) return false;
    if (c < 0x80 && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t len = utf8_sequence(text, i);
      if (len == 0) return false;
      i += len;
      continue;
    }
    // An escape: only those the writer makes.
    escaped = true;
    if (i + 1 >= text.size()) return false;
    const char e = text[i + 1];
    if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't' || e == 'b' || e == 'f') {
      i += 2;
      continue;
    }
    if (e != 'u' || i + 6 > text.size() || text[i + 2] != '0' || text[i + 3] != '0') return false;
    const int high = hex_digit(text[i + 4]), low = hex_digit(text[i + 5]);
    if (high < 0 || low < 0) return false;
    const int code = high * 16 + low;
    if (code >= 0x20 || code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
    i += 6;
  }
  return false;
}

// Where the quotes of a text lie, one bit per byte, for a text in which no byte needs a
// look of its own (no backslash, no control byte, no byte of a multi-byte character):
// there every string ends at the next quote and holds the writer's form, so the check
// jumps from quote to quote instead of scanning each string. Records are mostly such
// texts, and finding every quote of one in a single pass costs less than starting a scan
// at each of its strings.
class QuoteBits {
 public:
  static constexpr size_t kMaxBytes = 4096;
  static constexpr size_t npos = std::string_view::npos;

  // Whether `build` takes the text: shorter than one block or longer than kMaxBytes, the
  // string scan reads it.
  static bool fits(std::string_view text) {
#if defined(__SSE2__)
    return text.size() >= 16 && text.size() <= kMaxBytes;
#else
    (void)text;
    return false;
#endif
  }

  // Marks the quotes of a text that fits, also copying it to `copy` when that is given
  // (room for the whole text); false when a byte of it needs a look.
  bool build(std::string_view text, char* copy) {
#if defined(__SSE2__)
    const size_t n = text.size();
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    unsigned special = 0;
    // The bits of the quotes at `at`, with the bytes that need a look added to `special`.
    auto block_at = [&](size_t at) -> uint64_t {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
      if (copy != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i*>(copy + at), block);
      // Signed bytes: below 0x20 and 0x80 and up are both less than 0x20.
      special |= static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, backslash), _mm_cmplt_epi8(block, space))));
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, quote)));
    };
    // Each word is put together in a register and stored once.
    words_ = 0;
    size_t at = 0;
    for (; at + 64 <= n; at += 64) {
      bits_[words_++] = block_at(at) | block_at(at + 16) << 16 | block_at(at + 32) << 32 | block_at(at + 48) << 48;
    }
    if (at < n) {
      const size_t word_start = at;
      uint64_t word = 0;
      for (; at + 16 <= n; at += 16) word |= block_at(at) << (at - word_start);
      if (at < n) {
        // The last 16 bytes, of which the first `seen` were in the block before (looked
        // at twice for a byte that needs a look, which changes nothing).
        const size_t seen = at + 16 - n;
        word |= (block_at(n - 16) >> seen) << (at - word_start);
      }
      bits_[words_++] = word;
    }
    return special == 0;
#else
    (void)text;
    (void)copy;
    return false;
#endif
  }

  // The first quote at or after `from`, or npos.
  size_t next(size_t from) const {
    size_t word = from / 64;
    if (word >= words_) return npos;
    uint64_t bits = bits_[word] & (~uint64_t{0} << (from % 64));
    while (bits == 0) {
      if (++word == words_) return npos;
      bits = bits_[word];
    }
    return word * 64 + static_cast<size_t>(std::countr_zero(bits));
  }

 private:
  uint64_t bits_[kMaxBytes / 64];  // only the first words_ are set
  size_t words_ = 0;
};

// The string at text[pos] (an opening quote) read by scan_string.
struct ScannedStrings {
  bool operator()(std::string_view text, size_t& pos, bool& escaped) const { return scan_string(text, pos, escaped); }
};

// The same for a text whose QuoteBits were built: the string ends at the next quote.
struct PlainStrings {
  const QuoteBits& quotes;
  bool operator()(std::string_view, size_t& pos, bool& escaped) const {
    const size_t close = quotes.next(pos + 1);
    if (close == QuoteBits::npos) return false;
    escaped = false;
    pos = close + 1;
    return true;
  }
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The number at text[pos]: canonical when it reads back and is written again unchanged.
bool scan_number(std::string_view text, size_t& pos) {
  // The writer's integers, the common case, in one pass: an optional minus, then "0" alone
  // or digits that do not start with 0, and nothing of a number after them. Up to 18
  // digits they always fit 64 bits, so reading and writing them again is sure to give them
  // back; longer ones, and every other number, take the round trip below.
  const size_t first_digit = pos + (text[pos] == '-' ? 1 : 0);
  size_t digits_end = first_digit;
  while (digits_end < text.size() && text[digits_end] >= '0' && text[digits_end] <= '9') ++digits_end;
  const size_t digits = digits_end - first_digit;
  if (digits >= 1 && digits <= 18 && (digits_end == text.size() || !is_number_char(text[digits_end])) &&
      (text[first_digit] != '0' || (digits == 1 && first_digit == pos))) {
    pos = digits_end;
    return true;
  }
  size_t end = pos;
  bool fraction = false;
  while (end < text.size() && is_number_char(text[end])) {
    fraction = fraction || text[end] == '.' || text[end] == 'e' || text[end] == 'E';
    ++end;
  }
  const std::string_view number = text.substr(pos, end - pos);
  const char* first = number.data();
  const char* last = first + number.size();
  char written[32];
  std::string_view again;
  if (fraction) {
    double value = 0;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last) return false;
    const std::string text_again = format_json_double(value);
    if (text_again != number) return false;
    pos = end;
    return true;
  }
  if (number.starts_with('-')) {
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last) return false;
    again = {written, static_cast<size_t>(std::to_chars(written, written + sizeof written, value).ptr - written)};
  } else {
    uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last) return false;
    again = {written, static_cast<size_t>(std::to_chars(written, written + sizeof written, value).ptr - written)};
  }
  if (again != number) return false;
  pos = end;
  return true;
}

// The text of a string literal's body with the writer's escapes undone (only those
// scan_string lets through).
std::string unescaped(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out.push_back(body[i]);
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u':
        out.push_back(static_cast<char>(hex_digit(body[i + 3]) * 16 + hex_digit(body[i + 4])));
        i += 4;
        break;
      default: out.push_back(e); break;  // '"' and '\\'
    }
  }
  return out;
}

struct Key {
  const char* data;  // the bytes between the quotes
  size_t size;
  bool escaped;
  std::string_view body() const { return {data, size}; }
};

// Byte order of two keys' texts, as the reader's objects keep them, for keys of which one
// at least holds an escape.
bool escaped_key_less(const Key& a, const Key& b) {
  const std::string left = a.escaped ? unescaped(a.body()) : std::string(a.body());
  const std::string right = b.escaped ? unescaped(b.body()) : std::string(b.body());
  return left < right;
}

// The same for any two keys. Keys are short and mostly differ early: a plain loop beats a
// library call here.
inline bool key_less(const Key& a, const char* b_data, size_t b_size, bool b_escaped) {
  if (a.escaped || b_escaped) return escaped_key_less(a, Key{b_data, b_size, b_escaped});
  const size_t common = std::min(a.size, b_size);
  for (size_t i = 0; i < common; ++i) {
    if (a.data[i] != b_data[i]) return static_cast<unsigned char>(a.data[i]) < static_cast<unsigned char>(b_data[i]);
  }
  return a.size < b_size;
}

// Left without initialisers: a frame is written whole when it is entered, and the 64 of
// them would otherwise be cleared at every call, which costs more than a record's check.
struct Frame {
  bool object;
  bool has_key;
  Key last_key;
};

template <class Strings>
bool check_text(std::string_view text, const Strings& scan) {
  Frame stack[kMaxDepth];
  int depth = 0;
  size_t pos = 0;
  const size_t n = text.size();
  enum class Next { Value, Key, AfterValue } next = Next::Value;
  while (true) {
    if (next == Next::Key) {
      if (pos >= n || text[pos] != '"') return false;
      const size_t start = pos + 1;
      bool escaped = false;
      if (!scan(text, pos, escaped)) return false;
      const char* key = text.data() + start;
      const size_t key_size = pos - 1 - start;
      Frame& top = stack[depth - 1];
      if (top.has_key && !key_less(top.last_key, key, key_size, escaped)) return false;  // unsorted or repeated
      // Field by field: a key built on the stack and copied whole was read back before its
      // parts had left the store queue, a stall that cost a fifth of the check.
      top.has_key = true;
      top.last_key.data = key;
      top.last_key.size = key_size;
      top.last_key.escaped = escaped;
      if (pos >= n || text[pos] != ':') return false;
      ++pos;
      next = Next::Value;
      continue;
    }
    if (next == Next::AfterValue) {
      if (depth == 0) return pos == n;
      if (pos >= n) return false;
      const char c = text[pos++];
      const Frame& top = stack[depth - 1];
      if (c == ',') {
        next = top.object ? Next::Key : Next::Value;
      } else if (c != (top.object ? '}' : ']')) {
        return false;
      } else {
        --depth;
      }
      continue;
    }
    // A value.
    if (pos >= n) return false;
    const char c = text[pos];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      if (pos + 1 < n && text[pos + 1] == close) {
        pos += 2;
      } else {
        if (depth == kMaxDepth) return false;
        stack[depth++] = Frame{c == '{', false, {nullptr, 0, false}};
        ++pos;
        next = c == '{' ? Next::Key : Next::Value;
        continue;
      }
    } else if (c == '"') {
      bool escaped = false;
      if (!scan(text, pos, escaped)) return false;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!scan_number(text, pos)) return false;
    } else {
      std::string_view literal;
      if (c == 't') literal = "true";
      else if (c == 'f') literal = "false";
      else if (c == 'n') literal = "null";
      else return false;
      if (text.substr(pos, literal.size()) != literal) return false;
      pos += literal.size();
    }
    next = Next::AfterValue;
  }
}

}  // namespace

bool is_canonical_json(std::string_view text) {
  QuoteBits quotes;
  if (QuoteBits::fits(text) && quotes.build(text, nullptr)) return check_text(text, PlainStrings{quotes});
  return check_text(text, ScannedStrings{});
}

bool copy_and_check_json(std::string_view text, char* out) {
  QuoteBits quotes;
  if (!QuoteBits::fits(text)) {
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
  } else if (quotes.build(text, out)) {
    return check_text(text, PlainStrings{quotes});
  }
  return check_text(text, ScannedStrings{});
}

}  // namespace norvane::util
