/*
 * Checks that names with separators, a lone dot or dot-dot, newlines or control bytes are refused,
 * while dots inside longer names, non-ASCII text, spaces and the empty name pass.
 */
#include "util/store_name.h"

#include <gtest/gtest.h>

namespace norvane::util {
namespace {

TEST(StoreName, RefusesNamesThatLeaveTheDirectory) {
  const std::string_view bad_names[] = {"a/b", "..", ".", "a\\b", "a\nb", std::string_view("\x01", 1)};
  for (std::string_view bad : bad_names) {
    EXPECT_FALSE(is_safe_store_name(bad)) << bad;
    EXPECT_FALSE(check_store_name(bad, "series").has_value());
  }
  const std::string_view good_names[] = {"metrics", "a.b", "...", "日本", "with space", ""};
  for (std::string_view good : good_names) {
    EXPECT_TRUE(is_safe_store_name(good)) << good;
  }
}

}  // namespace
}  // namespace norvane::util
