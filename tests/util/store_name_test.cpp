#include "util/store_name.h"

#include <gtest/gtest.h>

namespace norvane::util {
namespace {

TEST(StoreName, RefusesNamesThatLeaveTheDirectory) {
  for (std::string_view bad : {"a/b", "..", ".", "a\\b", std::string_view("a\nb"), std::string_view("\x01", 1)}) {
    EXPECT_FALSE(is_safe_store_name(bad)) << bad;
    EXPECT_FALSE(check_store_name(bad, "series").has_value());
  }
  for (std::string_view good : {"metrics", "a.b", "...", "日本", "with space", ""}) {
    EXPECT_TRUE(is_safe_store_name(good)) << good;
  }
}

}  // namespace
}  // namespace norvane::util
