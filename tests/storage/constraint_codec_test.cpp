#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "storage/constraints/constraint_manager.h"
#include "util/binary_codec.h"

namespace norvane::storage {
namespace {

// Builds an encoded manager by hand, the way the stored row lays it out.
struct RowBuilder {
  std::string bytes;
  util::BinaryWriter w{bytes};
};

// The manager as an open reads it back from its stored rows: the "constraints" row, then
// the blocks of values.
std::expected<ConstraintManager, std::string> read_back(const std::string& row,
                                                       const std::vector<ConstraintManager::BlockWrite>& blocks) {
  auto decoded = ConstraintManager::decode(row);
  if (!decoded) return decoded;
  std::vector<ConstraintManager::StoredBlock> stored;
  for (const auto& b : blocks) {
    if (!b.bytes.empty()) stored.push_back({b.column, b.block, b.bytes});
  }
  if (auto adopted = decoded->adopt_blocks(stored); !adopted) return std::unexpected(adopted.error());
  return decoded;
}

TEST(ConstraintCodec, RoundTripKeepsConstraintsAndRegisteredValues) {
  ConstraintManager manager;
  ASSERT_FALSE(manager.add_unique_constraint("users", "email"));
  manager.add_foreign_key("orders", "user", "users", "id");
  ASSERT_FALSE(manager.add_unique_constraint("orders", "code"));
  manager.add_unique_value("users", "email", "a@x");
  manager.add_unique_value("users", "email", 7);
  manager.add_unique_value("orders", "code", "c1");
  ASSERT_TRUE(manager.has_unstored_changes());
  manager.prepare_store();
  ASSERT_TRUE(manager.row_changed());
  const auto blocks = manager.changed_blocks();
  auto decoded = read_back(manager.encode(), blocks);
  manager.stored();
  EXPECT_FALSE(manager.has_unstored_changes());

  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_FALSE(decoded->has_unstored_changes()) << "read back as stored";
  EXPECT_EQ(decoded->constraints(), manager.constraints());
  ASSERT_NE(decoded->unique_values_of("users", "email"), nullptr);
  EXPECT_EQ(*decoded->unique_values_of("users", "email"), (ConstraintManager::ValueSet{"a@x", "7"}));
  EXPECT_EQ(*decoded->unique_values_of("orders", "code"), (ConstraintManager::ValueSet{"c1"}));
  EXPECT_TRUE(decoded->check_unique("users", "email", "7"));
  // The row names the columns in the order they became unique, with no values: those are
  // the blocks'.
  RowBuilder row;
  row.w.count(3);
  for (const Constraint& c : manager.constraints()) {
    for (const std::string* text : {&c.name, &c.table, &c.column}) row.w.text(*text);
    row.w.variant(static_cast<uint32_t>(c.kind.tag));
    if (c.kind.is_foreign_key()) {
      row.w.text(c.kind.ref_table);
      row.w.text(c.kind.ref_column);
    }
  }
  row.w.count(2);
  row.w.text("users:email");
  row.w.count(0);
  row.w.text("orders:code");
  row.w.count(0);
  EXPECT_EQ(decoded->encode(), row.bytes);

  // An empty manager is two zero counts.
  EXPECT_EQ(ConstraintManager().encode(), std::string(16, '\0'));
}

// A row written before the values had rows of their own holds them: they are read from it,
// stay there while the registry does not change, and all move to blocks (with the row
// written again, empty of them) once it does. Blocks a crash in the middle of that move
// left beside the row are not read, and are cleared with the move.
TEST(ConstraintCodec, ValuesOfAnOlderRowMoveToBlocksWhenTheRegistryChanges) {
  RowBuilder older;
  older.w.count(1);
  older.w.text("uk_users_email");
  older.w.text("users");
  older.w.text("email");
  older.w.variant(0);
  older.w.count(1);
  older.w.text("users:email");
  older.w.count(3);
  for (const char* email : {"a@x", "b@x", "c@x"}) older.w.text(email);

  auto manager = ConstraintManager::decode(older.bytes);
  ASSERT_TRUE(manager) << manager.error();
  EXPECT_EQ(*manager->unique_values_of("users", "email"), (ConstraintManager::ValueSet{"a@x", "b@x", "c@x"}));
  EXPECT_FALSE(manager->has_unstored_changes());
  manager->prepare_store();
  EXPECT_FALSE(manager->row_changed()) << "nothing changed: the older row stays";

  manager->remove_unique_value("users", "email", "b@x");
  manager->prepare_store();
  EXPECT_TRUE(manager->row_changed());
  const auto blocks = manager->changed_blocks();
  auto moved = read_back(manager->encode(), blocks);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved->unique_values_of("users", "email"), (ConstraintManager::ValueSet{"a@x", "c@x"}));

  // The blocks stored beside the older row.
  auto both = read_back(older.bytes, blocks);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(*both->unique_values_of("users", "email"), (ConstraintManager::ValueSet{"a@x", "b@x", "c@x"}));
  both->remove_unique_value("users", "email", "c@x");
  both->prepare_store();
  const auto moving = both->changed_blocks();
  ASSERT_GT(moving.size(), blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_TRUE(moving[i].bytes.empty()) << "the blocks left beside the row are cleared first";
  }
  moved = read_back(both->encode(), moving);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved->unique_values_of("users", "email"), (ConstraintManager::ValueSet{"a@x", "b@x"}));
}

// Blocks of a column the row does not name (a crash while a column was being declared left
// them) are cleared by the next store; a block that does not read is refused.
TEST(ConstraintCodec, StrayBlocksAreClearedAndDamagedOnesRefused) {
  ConstraintManager manager;
  ASSERT_FALSE(manager.add_unique_constraint("users", "email"));
  manager.prepare_store();
  manager.stored();
  auto decoded = ConstraintManager::decode(manager.encode());
  ASSERT_TRUE(decoded);
  std::string block;
  util::BinaryWriter(block).text("x@x");
  const ConstraintManager::StoredBlock stray[] = {{1, 0, block}, {1, 4, block}};
  ASSERT_TRUE(decoded->adopt_blocks(stray));
  ASSERT_TRUE(decoded->has_unstored_changes());
  decoded->prepare_store();
  const auto cleared = decoded->changed_blocks();
  ASSERT_EQ(cleared.size(), 2u);
  for (const auto& b : cleared) {
    EXPECT_EQ(b.column, 1u);
    EXPECT_TRUE(b.bytes.empty());
  }
  EXPECT_EQ(decoded->unique_values_of("users", "email")->size(), 0u);

  auto damaged = ConstraintManager::decode(manager.encode());
  const ConstraintManager::StoredBlock cut[] = {{0, 0, std::string_view(block).substr(0, 5)}};
  EXPECT_FALSE(damaged->adopt_blocks(cut));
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
