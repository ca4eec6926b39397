// JSON given to the exports is bounded in depth: a deeply nested document is refused
// with a parse error instead of exhausting the stack while it is copied.
#include "ffi_fixture.h"

namespace {

using CallerJson = FfiTest;

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }
std::string nested_document(size_t levels) { return R"({"a":)" + nested(levels - 1) + "}"; }

TEST_F(CallerJson, DocumentsDeeperThanTheCapAreRefused) {
  NorvaneHandle* h = norvane_open(path("deep.nvx").c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(take(norvane_insert(h, "t", R"({"a":1})")), "t_1");
  const struct {
    size_t levels;
    bool accepted;
  } cases[] = {{512, true}, {513, false}, {100000, false}};
  for (const auto& c : cases) {
    const std::string document = nested_document(c.levels);
    char* id = norvane_insert(h, "t", document.c_str());
    EXPECT_EQ(id != nullptr, c.accepted) << c.levels;
    if (!c.accepted) {
      EXPECT_EQ(last_error(), "JSON parse error: nesting deeper than 512 levels") << c.levels;
    }
    norvane_free_string(id);
    EXPECT_EQ(norvane_update(h, "t", "t_1", document.c_str()), c.accepted ? 1 : -1) << c.levels;
    if (!c.accepted) {
      EXPECT_EQ(last_error(), "JSON parse error: nesting deeper than 512 levels") << c.levels;
    }
  }
  // Brackets inside strings are text, not nesting.
  const std::string bracket_text = R"({"a":")" + std::string(100000, '[') + R"("})";
  EXPECT_NE(take(norvane_insert(h, "t", bracket_text.c_str())), "<null>") << last_error();
  // The refused calls stored nothing; the accepted 512-level document reads back.
  EXPECT_EQ(norvane_count(h, "t"), 3);
  EXPECT_EQ(take(norvane_get(h, "t", "t_2")), R"({"_id":"t_2","a":)" + nested(511) + "}");
  norvane_close(h);
}

TEST_F(CallerJson, OtherJsonArgumentsShareTheCap) {
  NorvaneHandle* h = norvane_open(path("args.nvx").c_str());
  ASSERT_NE(h, nullptr);
  const std::string deep = nested(100000);
  EXPECT_EQ(norvane_query_safe(h, "SELECT * FROM t WHERE a = ?1", deep.c_str()), nullptr);
  EXPECT_NE(last_error().find("nesting deeper than 512 levels"), std::string::npos) << last_error();
  ASSERT_EQ(norvane_create_topic(h, "events", 1, 0), 0) << last_error();
  EXPECT_EQ(norvane_publish(h, "events", deep.c_str()), nullptr);
  EXPECT_NE(last_error().find("nesting deeper than 512 levels"), std::string::npos) << last_error();
  // Graph properties keep the graph store's own, smaller cap.
  const std::string deep_properties = R"({"p":)" + deep + "}";
  EXPECT_EQ(norvane_create_node(h, "person", deep_properties.c_str()), nullptr);
  norvane_close(h);
}

}  // namespace
