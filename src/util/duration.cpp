/*
 * Turns TTL text into seconds: it trims and lower-cases the input, then accepts "0" or "never", a
 * count with an m, h or d suffix, or a bare decimal count of seconds.
 */
#include "util/duration.h"

#include <optional>

#include "util/number_text.h"
#include "util/unicode.h"

namespace norvane::util {
namespace {

std::string usage_message(const std::string& text) {
  return "Invalid TTL '" + text + "'. Use: 30d, 24h, 60m, or 0 (never)";
}

}  // namespace

std::expected<uint64_t, std::string> parse_ttl(std::string_view raw) {
  const std::string text = to_lower_full(trim_white_space(raw));
  if (text.empty()) return std::unexpected(usage_message(text));
  if (text == "never" || text == "0") return 0;

  uint64_t unit = 0;
  switch (text.back()) {
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: break;
  }
  if (unit != 0) {
    const auto count = parse_unsigned_decimal(std::string_view(text).substr(0, text.size() - 1));
    // "25d" gives 25 × 86400 = 2160000; a count above UINT64_MAX / unit would wrap, so it is
    // refused with the short message.
    if (!count || *count > UINT64_MAX / unit) return std::unexpected("Invalid TTL: " + text);
    return *count * unit;
  }
  // Text without a recognised suffix must be a plain decimal count; anything else gets the usage
  // message.
  if (const auto seconds = parse_unsigned_decimal(text)) return *seconds;
  return std::unexpected(usage_message(text));
}

}  // namespace norvane::util
