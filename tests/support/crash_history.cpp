/*
 * Builds the random pieces that crash plans share and the environment-driven sizes of a trial.
 * Each random function draws everything it needs from rng when it is called, so a plan depends
 * only on the generator's state at that moment.
 */
#include "support/crash_history.h"

#include <cstdlib>
#include <optional>
#include <set>

#include "support/sanitizer_build.h"

namespace norvane::testing {

std::function<DiskRecord::Fate(uint64_t, const DiskRecord::Event&)> random_subset(std::mt19937_64& rng,
                                                                                   uint64_t pending, bool later_only) {
  using Fate = DiskRecord::Fate;
  // With later_only, writes before a random index from are kept. For example, pending 10 and from
  // 6 leave 6..9 to chance, and one to three of those are torn (fewer when draws repeat).
  const uint64_t from = later_only && pending > 0 ? rng() % pending : 0;
  std::set<uint64_t> torn;
  if (later_only && pending > 0) {
    for (uint64_t t = 1 + rng() % 3; t > 0; --t) torn.insert(from + rng() % (pending - from));
  }
  const uint64_t seed = rng();
  return [from, seed, torn](uint64_t i, const DiskRecord::Event&) {
    if (torn.contains(i)) return Fate::Tear;
    if (i < from) return Fate::Keep;
    // Each index gets its own generator, seeded seed + i, so a write's fate is the same however
    // often, or in whatever order, the plan is asked.
    return std::mt19937_64(seed + i)() % 2 == 0 ? Fate::Keep : Fate::Drop;
  };
}

std::function<bool(uint64_t)> random_tear(std::mt19937_64& rng) {
  const uint64_t lost = 1 + rng() % 7;
  const uint64_t seed = rng();
  return [lost, seed](uint64_t sector) {
    // In each eight-sector page, sector 0 is always kept, sector lost never is, and the rest
    // follow bits of seed.
    const uint64_t in_page = sector % 8;
    if (in_page == 0) return true;
    if (in_page == lost) return false;
    return ((seed >> (sector % 64)) & 1) != 0;
  };
}

uint64_t crash_image_count(const char* variable, uint64_t default_count) {
  return scaled_count(variable, default_count, 4);
}

namespace {

#if defined(NORVANE_ADDRESS_SANITIZER)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::optional<uint64_t> from_environment(const char* variable) {
  if (const char* n = std::getenv(variable)) return std::strtoull(n, nullptr, 10);
  return std::nullopt;
}

}  // namespace

uint64_t scaled_count(const char* variable, uint64_t full, uint64_t sanitized_divisor) {
  if (const auto n = from_environment(variable)) return *n;
  return kSanitized ? full / sanitized_divisor : full;
}

uint64_t crash_point_stride(const char* variable, uint64_t sanitized_stride) {
  const uint64_t stride = from_environment(variable).value_or(kSanitized ? sanitized_stride : 1);
  // A stride of 0 from the environment becomes 1, so every point is checked instead of none.
  return stride == 0 ? 1 : stride;
}

}  // namespace norvane::testing
