#include <gtest/gtest.h>

#include <string>

#include "storage/constraints/constraint_manager.h"
#include "util/binary_codec.h"

namespace norvane::storage {
namespace {

// Builds an encoded manager by hand, the way the stored row lays it out.
struct RowBuilder {
  std::string bytes;
  util::BinaryWriter w{bytes};
};

TEST(ConstraintCodec, RoundTripKeepsConstraintsAndRegisteredValues) {
  ConstraintManager manager;
  ASSERT_FALSE(manager.add_unique_constraint("users", "email"));
  manager.add_foreign_key("orders", "user", "users", "id");
  manager.add_unique_value("users", "email", "a@x");
  manager.add_unique_value("users", "email", 7);

  auto decoded = ConstraintManager::decode(manager.encode());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->constraints(), manager.constraints());
  ASSERT_NE(decoded->unique_values_of("users", "email"), nullptr);
  EXPECT_EQ(*decoded->unique_values_of("users", "email"), (ConstraintManager::ValueSet{"a@x", "7"}));
  EXPECT_TRUE(decoded->check_unique("users", "email", "7"));

  // An empty manager is two zero counts.
  EXPECT_EQ(ConstraintManager().encode(), std::string(16, '\0'));
}

TEST(ConstraintCodec, LayoutIsCountsTextsAndVariantIndexes) {
  ConstraintManager manager;
  manager.add_foreign_key("o", "u", "p", "i");
  RowBuilder expected;
  expected.w.count(1);
  expected.w.text("fk_o_u_p");
  expected.w.text("o");
  expected.w.text("u");
  expected.w.variant(1);
  expected.w.text("p");
  expected.w.text("i");
  expected.w.count(0);
  EXPECT_EQ(manager.encode(), expected.bytes);
}

TEST(ConstraintCodec, UnnamedKindsDecodeAndArePassedOverByChecks) {
  RowBuilder row;
  row.w.count(2);
  for (uint32_t kind : {2u, 3u}) {
    row.w.text("x");
    row.w.text("t");
    row.w.text("c");
    row.w.variant(kind);
    if (kind == 3) row.w.text("payload");
  }
  row.w.count(0);
  auto decoded = ConstraintManager::decode(row.bytes);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->constraints().size(), 2u);
  EXPECT_EQ(decoded->constraints()[1].kind.reserved_text, "payload");
  EXPECT_EQ(decoded->encode(), row.bytes);

  TableRowsReader no_rows = [](std::string_view) -> DbResult<std::vector<nlohmann::json>> { return {}; };
  EXPECT_TRUE(decoded->check_insert("t", {{"c", 1}}, no_rows));
  EXPECT_TRUE(decoded->check_delete("t", {{"c", 1}}, no_rows));
}

TEST(ConstraintCodec, MalformedRowsAreRefused) {
  auto with_kind = [](uint32_t kind) {
    RowBuilder row;
    row.w.count(1);
    row.w.text("n");
    row.w.text("t");
    row.w.text("c");
    row.w.variant(kind);
    row.w.count(0);
    return row.bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string huge_count;
  util::BinaryWriter(huge_count).count(uint64_t{1} << 60);
  std::string valid = with_kind(0);
  for (const Case& c : {Case{"kind index 4", with_kind(4)}, Case{"empty input", ""},
                        Case{"cut in the middle", valid.substr(0, valid.size() - 3)},
                        Case{"count beyond the input", huge_count}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ConstraintManager::decode(c.bytes));
  }
  EXPECT_TRUE(ConstraintManager::decode(valid));
}

}  // namespace
}  // namespace norvane::storage
