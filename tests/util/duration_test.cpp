/*
 * Tests parse_ttl against a table of texts, each paired with a count of seconds or the exact
 * refusal expected. A bare number is read as seconds, a suffix d, h or m scales it, and "never" or
 * any zero means no expiry; surrounding blanks, Unicode ones included, and letter case are
 * ignored.
 */
#include "util/duration.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane::util {
namespace {

struct TtlCase {
  std::string text;
  std::expected<uint64_t, std::string> expected;
};

// The usage message answers texts that end in no unit letter; the short invalid one answers a unit
// letter after a bad or overflowing count.
std::unexpected<std::string> usage(const std::string& shown) {
  return std::unexpected("Invalid TTL '" + shown + "'. Use: 30d, 24h, 60m, or 0 (never)");
}
std::unexpected<std::string> invalid(const std::string& shown) { return std::unexpected("Invalid TTL: " + shown); }

TEST(ParseTtl, ReadsEveryForm) {
  // The largest day count whose seconds fit in 64 bits; one day more overflows.
  const uint64_t max_days = UINT64_MAX / 86400;
  const TtlCase cases[] = {
      {" 30D\t", 30ull * 86400},
      {"24h", 24ull * 3600},
      {"+5m", 300},
      {"3600", 3600},
      {"NeVeR", 0},
      {"0", 0},
      {"00", 0},
      {"+0", 0},
      {"0d", 0},
      {"\u00a012h\u3000", 12ull * 3600},  // Unicode blanks are trimmed too
      {std::to_string(max_days) + "d", max_days * 86400},
      {"18446744073709551615", UINT64_MAX},
      // Refused, quoting the trimmed, lower-cased text.
      {"", usage("")},
      {"   ", usage("")},
      {"5S", usage("5s")},
      {"-5", usage("-5")},
      {"18446744073709551616", usage("18446744073709551616")},
      {"1 0", usage("1 0")},
      {"m", invalid("m")},
      {"XH", invalid("xh")},
      {"-1d", invalid("-1d")},
      {"1.5h", invalid("1.5h")},
      {std::to_string(max_days + 1) + "d", invalid(std::to_string(max_days + 1) + "d")},
      {"99999999999999999999m", invalid("99999999999999999999m")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ttl(c.text), c.expected) << "text: '" << c.text << "'";
}

}  // namespace
}  // namespace norvane::util
