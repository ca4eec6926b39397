// Members of a stored object text: values that hold brackets, quotes and commas inside
// texts are kept whole, and texts that are not the writer's compact object form, or whose
// keys hold escapes, are left to the full reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/json_members.h"

namespace norvane::util {
namespace {

TEST(JsonMembers, SplitsTheWritersObjectText) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> members;
  };
  const Case cases[] = {
      {"{}", {}},
      {R"({"a":1})", {{"a", "1"}}},
      {R"({"a":"x,}]\"y","b":-1.5e-7,"c":null})", {{"a", R"("x,}]\"y")"}, {"b", "-1.5e-7"}, {"c", "null"}}},
      {R"({"a":[1,[2,{"b":"]}"}],[]],"c":{"d":{"e":"}"}},"f":true})",
       {{"a", R"([1,[2,{"b":"]}"}],[]])"}, {"c", R"({"d":{"e":"}"}})"}, {"f", "true"}}},
      {R"({"a":"\\","b":"\"\\"})", {{"a", R"("\\")"}, {"b", R"("\"\\")"}}},
  };
  std::vector<MemberText> members;
  for (const Case& c : cases) {
    ASSERT_TRUE(object_members(c.text, members)) << c.text;
    ASSERT_EQ(members.size(), c.members.size()) << c.text;
    for (size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(members[i].key, c.members[i].first) << c.text;
      EXPECT_EQ(members[i].value, c.members[i].second) << c.text;
    }
  }
}

TEST(JsonMembers, LeavesOtherTextsToTheFullReader) {
  const char* const texts[] = {
      "",    "[1,2]",         "\"a\"",           "42",          R"({"a": 1})",  R"({"b":1,"a":2})",
      R"({"a":1,"a":2})",   R"({"a":1.50})",  R"({"a":"\u0041"})", R"({"a":1} )", R"({"a":1)",
      R"({"a\"b":1})",  // a key with an escape: its bytes are not its name
  };
  std::vector<MemberText> members;
  for (const char* text : texts) EXPECT_FALSE(object_members(text, members)) << text;
}

}  // namespace
}  // namespace norvane::util
