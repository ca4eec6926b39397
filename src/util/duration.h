// The Duration text of series TTLs and topic retentions: "30d", "24h", "60m", a bare
// number of seconds, or "0"/"never" for no expiry. The time-series and the streaming
// store both read retentions with `parse_ttl`.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace norvane::util {

// Seconds of a Duration text (0 = never), or the message quoting the trimmed,
// lower-cased text: "Invalid TTL '{}'. Use: 30d, 24h, 60m, or 0 (never)" or "Invalid TTL: {}".
std::expected<uint64_t, std::string> parse_ttl(std::string_view text);

}  // namespace norvane::util
