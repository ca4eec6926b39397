/*
 * Moves strings across the C boundary. It checks host-supplied C strings and copies them into
 * std::string, and copies results into malloc'd C strings that the host later releases. The strict
 * check scans to the first NUL with no limit. The lenient conversion stops at kMaxCStringBytes and
 * reports each refusal as a warning event under kTarget. check_args runs the strict check on every
 * argument before converting any of them.
 */
#include "ffi/c_strings.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "util/binary_codec.h"
#include "util/events.h"
#include "util/large_buffer.h"

namespace norvane::ffi {
namespace {
constexpr std::string_view kTarget = "norvane_db::ffi";
}  // namespace

std::expected<void, std::string> validate_c_str(const char* text) {
  if (text == nullptr) return std::unexpected(std::string("string pointer is null"));
  if (auto err = util::utf8_error(std::string_view(text))) {
    return std::unexpected("invalid UTF-8 in C string: " + *err);
  }
  return {};
}

std::optional<std::string> from_c_string(const char* text) {
  if (text == nullptr) return std::nullopt;
  // Never reads past the first NUL.
  const size_t length = ::strnlen(text, kMaxCStringBytes);
  // strnlen returns the window size when no NUL appears inside it, so a string of exactly
  // kMaxCStringBytes bytes is refused along with any longer one.
  if (length == kMaxCStringBytes) {
    util::emit_event(util::EventLevel::Warn, kTarget,
                     "FFI: C string exceeds " + std::to_string(kMaxCStringBytes) + " byte limit — rejecting");
    return std::nullopt;
  }
  std::string_view view(text, length);
  if (auto err = util::utf8_error(view)) {
    util::emit_event(util::EventLevel::Warn, kTarget, "FFI: pointer validation failed: invalid UTF-8 in C string: " + *err);
    return std::nullopt;
  }
  return std::string(view);
}

char* to_c_string(std::string_view text) {
  // An embedded NUL would end the string early on the C side. Cutting here makes the returned text
  // match what the host reads: "ab\0cd" becomes "ab".
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    util::emit_event(util::EventLevel::Warn, kTarget,
                     "FFI: output string contains NUL byte at pos " + std::to_string(nul) + " — truncating");
    text = text.substr(0, nul);
  }
  // Result strings cross into the host and come back through norvane_free_string.
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  // An allocation failure ends the process instead of returning NULL, so callers never test the
  // result.
  if (out == nullptr) std::abort();
  util::advise_huge_pages(out, text.size() + 1);
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

void free_c_string(char* text) {
  if (text == nullptr) return;
  text[0] = '\0';
  std::free(text);
}

}  // namespace norvane::ffi
