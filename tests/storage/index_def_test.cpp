/*
 * Checks parse_index_defs, which turns a JSON list of index definitions into IndexDef values or
 * fails as a whole. Each definition is either an object keyed by field name in any order, or an
 * array holding name, table, columns, type and unique in that order.
 */
#include "storage/indexes/index_def.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace norvane::storage {
namespace {

TEST(IndexDefs, ObjectAndArrayFormsAndTheTypeSpellings) {
  // An unknown key such as "extra" is passed over. The array form spells the type as a one-key
  // object with a null value, as in {"Unique": null}.
  auto defs = parse_index_defs(R"([
    {"name": "by_city", "table": "users", "columns": ["city"], "index_type": "Hash", "unique": false, "extra": 1},
    ["by_pair", "users", ["a", "b"], {"Unique": null}, true],
    {"unique": false, "index_type": "BTree", "columns": [], "table": "t", "name": "none"}
  ])");
  ASSERT_TRUE(defs) << defs.error();
  ASSERT_EQ(defs->size(), 3u);
  EXPECT_EQ((*defs)[0], (IndexDef{"by_city", "users", {"city"}, IndexType::Hash, false}));
  EXPECT_EQ((*defs)[1], (IndexDef{"by_pair", "users", {"a", "b"}, IndexType::Unique, true}));
  EXPECT_EQ((*defs)[2], (IndexDef{"none", "t", {}, IndexType::BTree, false}));
  // Whitespace around an empty list still parses.
  EXPECT_TRUE(parse_index_defs(" [] \n"));
}

TEST(IndexDefs, MalformedListsAreRefused) {
  // A list of one definition with every member but index_type, then `rest`.
  const auto full_then = [](std::string_view rest) {
    std::string text = R"([{"name": "i", "table": "t", "columns": ["c"], "unique": false)";
    text += rest;
    return text;
  };
  const std::string cases[] = {
      "not json",
      "[] trailing",
      R"({"name": "i"})",  // not a list
      full_then("}]"),  // index_type missing
      full_then(R"(, "index_type": "hash"}])"),  // case matters
      full_then(R"(, "index_type": "Other"}])"),
      full_then(R"(, "index_type": {"Hash": 1}}])"),
      full_then(R"(, "index_type": "Hash", "name": "again"}])"),  // a key twice
      R"([{"name": "i", "table": "t", "columns": "c", "index_type": "Hash", "unique": false}])",
      R"([{"name": "i", "table": "t", "columns": ["c"], "index_type": "Hash", "unique": 0}])",
      R"([["i", "t", ["c"], "Hash"]])",  // array form missing a value
  };
  // Each case must fail by itself, and the streamed text names any case that parsed.
  for (const std::string& text : cases) EXPECT_FALSE(parse_index_defs(text)) << text;
}

}  // namespace
}  // namespace norvane::storage
