/*
 * Exercises ConstraintManager's unique and foreign-key rules against rows supplied by FakeTables.
 * Unique values are kept in a per-column registry keyed by value_key_text, so JSON values of
 * different types with the same text collide. Foreign-key checks and delete restrictions instead
 * read whole tables through a TableRowsReader. The check_* calls only judge a record;
 * register_record, release_record and reregister_record change the registry. The tests therefore
 * call a check first and then register, as an insert or update would.
 */
#include "storage/constraints/constraint_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace norvane::storage {
namespace {

using nlohmann::json;

// The tables a foreign-key check may read, standing in for the engine's table query.
struct FakeTables {
  // std::less<> lets find take the reader's string_view without building a string.
  std::map<std::string, std::vector<json>, std::less<>> rows;
  // Every table name asked for is appended here, so a test can prove that a check read nothing.
  std::vector<std::string> reads;
  // When set, every read returns this error before rows is consulted.
  std::optional<DbError> failure;

  TableRowsReader reader() {
    // The lambda captures this, so the FakeTables must outlive the reader it returns. A table with
    // no entry reads as empty rather than as an error.
    return [this](std::string_view table) -> DbResult<std::vector<json>> {
      reads.emplace_back(table);
      if (failure) return std::unexpected(*failure);
      auto it = rows.find(table);
      return it == rows.end() ? std::vector<json>{} : it->second;
    };
  }
};

// Success maps to the empty string, so passing and failing cases compare in one EXPECT_EQ.
std::string error_text(const DbResult<void>& result) { return result ? "" : result.error().to_string(); }

TEST(ConstraintManager, ValueKeyTextComparesStringsByTheirCharacters) {
  struct Case {
    json value;
    std::string text;
  };
  // Strings give their bare characters, so json("7") and json(7) both key as "7". Other values
  // give their compact dump, with object keys in sorted order.
  for (const Case& c : {Case{json(nullptr), "null"}, Case{json(true), "true"}, Case{json(7), "7"},
                        Case{json(2.5), "2.5"}, Case{json("7"), "7"}, Case{json("say \"hi\""), "say \"hi\""},
                        Case{json::array({1, "a"}), "[1,\"a\"]"}, Case{json{{"b", 1}, {"a", 2}}, "{\"a\":2,\"b\":1}"}}) {
    EXPECT_EQ(ConstraintManager::value_key_text(c.value), c.text) << c.value;
  }
}

TEST(ConstraintManager, UniqueCheckRefusesAValueWithTheSameText) {
  ConstraintManager manager;
  // A falsy result means the constraint was added; on failure it holds the violation text.
  ASSERT_FALSE(manager.add_unique_constraint("users", "email"));
  EXPECT_EQ(manager.constraints().front().name, "uk_users_email");

  ASSERT_TRUE(manager.add_unique_value("users", "email", "a@x"));
  // check_unique returns the violation text when the value is taken and a falsy value when it is
  // free, so EXPECT_TRUE below means refused.
  EXPECT_EQ(manager.check_unique("users", "email", "a@x"),
            "Unique constraint violation: column 'email' already contains 'a@x'");
  EXPECT_FALSE(manager.check_unique("users", "email", "b@x"));
  EXPECT_FALSE(manager.check_unique("admins", "email", "a@x"));  // another table

  // Texts collide across JSON types.
  ASSERT_TRUE(manager.add_unique_constraint("t", "c").has_value() == false);
  // The number 7 keys as "7" and null as "null", so the strings "7" and "null" are refused.
  manager.add_unique_value("t", "c", 7);
  manager.add_unique_value("t", "c", nullptr);
  EXPECT_TRUE(manager.check_unique("t", "c", "7"));
  EXPECT_TRUE(manager.check_unique("t", "c", "null"));

  // A column that is not unique registers nothing and always passes.
  EXPECT_FALSE(manager.add_unique_value("users", "name", "Ann"));
  EXPECT_FALSE(manager.check_unique("users", "name", "Ann"));
  EXPECT_EQ(manager.unique_values_of("users", "name"), nullptr);

  // Released values can be used again.
  ASSERT_TRUE(manager.remove_unique_value("users", "email", "a@x"));
  EXPECT_FALSE(manager.check_unique("users", "email", "a@x"));
}

TEST(ConstraintManager, DeclaringUniqueRegistersTheTablesExistingValues) {
  ConstraintManager manager;
  // Only object records holding the field register values; the record without email and the array
  // are skipped, which leaves 2.
  const std::vector<json> records{{{"email", "a@x"}}, {{"name", "no email"}}, json::array({1}), {{"email", "b@x"}}};
  ASSERT_FALSE(manager.add_unique_constraint("users", "email", records));
  EXPECT_EQ(manager.check_unique("users", "email", "b@x"),
            "Unique constraint violation: column 'email' already contains 'b@x'");
  ASSERT_NE(manager.unique_values_of("users", "email"), nullptr);
  EXPECT_EQ(manager.unique_values_of("users", "email")->size(), 2u);

  // Declaring it again keeps what is registered (the list still gains an entry).
  ASSERT_FALSE(manager.add_unique_constraint("users", "email"));
  EXPECT_EQ(manager.unique_values_of("users", "email")->size(), 2u);
  EXPECT_EQ(manager.constraints().size(), 2u);
}

TEST(ConstraintManager, DeclaringUniqueOverDuplicateValuesIsRefusedAndChangesNothing) {
  ConstraintManager manager;
  // 7 and "7" share the text "7", so the third record collides. The whole declaration is refused,
  // leaving no constraint.
  const std::vector<json> records{{{"code", 7}}, {{"code", 8}}, {{"code", "7"}}};
  EXPECT_EQ(manager.add_unique_constraint("items", "code", records),
            "Unique constraint violation: column 'code' already contains '7'");
  EXPECT_TRUE(manager.constraints().empty());
  EXPECT_FALSE(manager.is_unique_column("items", "code"));
}

TEST(ConstraintManager, EachForeignKeyIsCheckedAgainstItsOwnReferencedTable) {
  ConstraintManager manager;
  manager.add_foreign_key("orders", "ref", "users", "id");
  // Two keys on the same column: the value must exist in users.id and also in shops.code.
  manager.add_foreign_key("orders", "ref", "shops", "code");
  EXPECT_EQ(manager.constraints()[0].name, "fk_orders_ref_users");

  FakeTables tables;
  tables.rows["users"] = {{{"id", "u1"}}, {{"id", 5}}};
  tables.rows["shops"] = {{{"code", "u1"}}, {{"code", "5"}}, {{"other", "s9"}}};

  struct Case {
    json value;
    std::string error;
  };
  // The {} placeholder is replaced by the value the check could not find.
  const std::string missing = "Validation error: Foreign key constraint violation: '{}' not found in referenced table";
  auto violation = [&](const std::string& v) {
    std::string text = missing;
    return text.replace(text.find("{}"), 2, v);
  };
  // "5" and 5 pass because users holds id 5 and shops holds code "5", and texts match across
  // types.
  for (const Case& c : {Case{"u1", ""}, Case{"5", ""}, Case{5, ""},
                        Case{"s9", violation("s9")},     // the field "other" is not the referenced one
                        Case{"u2", violation("u2")}}) {
    EXPECT_EQ(error_text(manager.check_foreign_keys("orders", "ref", c.value, tables.reader())), c.error) << c.value;
  }
  // A value held only by the second key's table fails the first key.
  tables.rows["shops"].push_back({{"code", "only-shop"}});
  EXPECT_EQ(error_text(manager.check_foreign_keys("orders", "ref", "only-shop", tables.reader())),
            violation("only-shop"));

  // Empty referenced table: refused; a column without a foreign key passes and reads nothing.
  FakeTables empty;
  // The users table is absent here and reads as empty, so even u1 is refused.
  EXPECT_EQ(error_text(manager.check_foreign_keys("orders", "ref", "u1", empty.reader())), violation("u1"));
  empty.reads.clear();
  // note has no foreign key, so the check returns without calling the reader.
  EXPECT_TRUE(manager.check_foreign_keys("orders", "note", "x", empty.reader()));
  EXPECT_TRUE(empty.reads.empty());
}

TEST(ConstraintManager, RowReaderFailuresAreReturnedUnchanged) {
  ConstraintManager manager;
  manager.add_foreign_key("orders", "user", "users", "id");
  FakeTables tables;
  // The reader's io error is returned as it stands by both the insert and the delete check, not
  // turned into a validation error.
  tables.failure = DbError::io("disk gone");
  auto checked = manager.check_insert("orders", {{"user", "u1"}}, tables.reader());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), DbError::io("disk gone"));
  auto restricted = manager.check_delete("users", {{"id", "u1"}}, tables.reader());
  ASSERT_FALSE(restricted);
  EXPECT_EQ(restricted.error(), DbError::io("disk gone"));
}

TEST(ConstraintManager, DeleteIsRestrictedWhileAValueIsReferenced) {
  ConstraintManager manager;
  manager.add_foreign_key("orders", "user", "users", "id");
  FakeTables tables;
  // Only the first row references u1 through user; u2 sits under note, which is not a foreign-key
  // column.
  tables.rows["orders"] = {{{"user", "u1"}}, {{"note", "u2"}}};

  // check_delete takes the record being removed and looks up its id among orders.user. The name
  // field plays no part.
  EXPECT_EQ(error_text(manager.check_delete("users", {{"id", "u1"}, {"name", "Ann"}}, tables.reader())),
            "Validation error: Cannot delete: value 'u1' in column 'id' is referenced by foreign keys");
  EXPECT_TRUE(manager.check_delete("users", {{"id", "u2"}}, tables.reader()));
  // Another table's column of the same name is not referenced.
  EXPECT_TRUE(manager.check_delete("admins", {{"id", "u1"}}, tables.reader()));
  // No rows in the referencing table: allowed.
  FakeTables empty;
  // With no rows in orders, no reference is found and the delete passes.
  EXPECT_TRUE(manager.check_delete("users", {{"id", "u1"}}, empty.reader()));
  // Without any foreign key nothing is read at all.
  ConstraintManager no_keys;
  empty.reads.clear();
  // With no foreign keys declared, the check does not call the reader at all.
  EXPECT_TRUE(no_keys.check_delete("users", {{"id", "u1"}}, empty.reader()));
  EXPECT_TRUE(empty.reads.empty());
}

TEST(ConstraintManager, InsertChecksEveryFieldAndRegisterRecordsTheUniqueOnes) {
  ConstraintManager manager;
  ASSERT_FALSE(manager.add_unique_constraint("users", "email"));
  FakeTables tables;

  const json ann{{"email", "a@x"}, {"name", "Ann"}};
  // check_insert only judges; the value is taken only when register_record returns true.
  ASSERT_TRUE(manager.check_insert("users", ann, tables.reader()));
  EXPECT_TRUE(manager.register_record("users", ann));
  EXPECT_EQ(error_text(manager.check_insert("users", {{"email", "a@x"}}, tables.reader())),
            "Validation error: Unique constraint violation: column 'email' already contains 'a@x'");
  // Records without the field, and documents that are not objects, pass.
  EXPECT_TRUE(manager.check_insert("users", {{"name", "Bob"}}, tables.reader()));
  // A document that is not an object has no fields to check, so it passes.
  EXPECT_TRUE(manager.check_insert("users", json::array({"a@x"}), tables.reader()));
  // false means nothing was registered, because the record has no unique field.
  EXPECT_FALSE(manager.register_record("users", {{"name", "Bob"}}));

  // After a release the value is free again.
  EXPECT_TRUE(manager.release_record("users", ann));
  EXPECT_TRUE(manager.check_insert("users", {{"email", "a@x"}}, tables.reader()));
}

TEST(ConstraintManager, UpdateKeepsOrMovesTheRecordsOwnUniqueValues) {
  ConstraintManager manager;
  ASSERT_FALSE(manager.add_unique_constraint("users", "email"));
  FakeTables tables;
  const json ann{{"_id", "users_1"}, {"email", "a@x"}};
  const json bob{{"_id", "users_2"}, {"email", "b@x"}};
  const json carl{{"_id", "users_3"}, {"name", "Carl"}};
  // carl registers nothing, since the record has no email field.
  for (const json& r : {ann, bob, carl}) manager.register_record("users", r);

  // Keeping one's own value (also as another JSON type with the same text) passes.
  EXPECT_TRUE(manager.check_update("users", ann, {{"email", "a@x"}}, tables.reader()));
  // Taking another record's value fails.
  EXPECT_EQ(error_text(manager.check_update("users", ann, {{"email", "b@x"}}, tables.reader())),
            "Validation error: Unique constraint violation: column 'email' already contains 'b@x'");
  // Not an object on either side: nothing is consulted.
  EXPECT_TRUE(manager.check_update("users", ann, json::array({1}), tables.reader()));

  // A changed value moves in the registry.
  json ann_new = ann;
  ann_new["email"] = "a2@x";
  // reregister removes a@x and adds a2@x; true means the registry changed and needs a save.
  EXPECT_TRUE(manager.reregister_record("users", ann, ann_new));
  EXPECT_FALSE(manager.check_unique("users", "email", "a@x"));
  EXPECT_TRUE(manager.check_unique("users", "email", "a2@x"));

  // A record that had no value there gets its new value registered.
  json carl_new = carl;
  carl_new["email"] = "c@x";
  // carl had no email, so c@x is checked only against other records and is free.
  EXPECT_TRUE(manager.check_update("users", carl, {{"email", "c@x"}}, tables.reader()));
  EXPECT_TRUE(manager.reregister_record("users", carl, carl_new));
  EXPECT_TRUE(manager.check_unique("users", "email", "c@x"));

  // Nothing changed in a unique column: no save needed.
  json bob_new = bob;
  bob_new["name"] = "Bob";
  // Only name changed, outside every unique column, so false means no save is needed.
  EXPECT_FALSE(manager.reregister_record("users", bob, bob_new));
}

TEST(ConstraintManager, UpdateChecksForeignKeysOfEveryNamedField) {
  ConstraintManager manager;
  manager.add_foreign_key("orders", "user", "users", "id");
  FakeTables tables;
  tables.rows["users"] = {{{"id", "u1"}}};
  const json order{{"user", "gone"}};
  // Even an unchanged value is checked against the referenced table.
  EXPECT_EQ(error_text(manager.check_update("orders", order, {{"user", "gone"}}, tables.reader())),
            "Validation error: Foreign key constraint violation: 'gone' not found in referenced table");
  // The check reads users for the value named in the update, whatever the old record held.
  EXPECT_TRUE(manager.check_update("orders", order, {{"user", "u1"}}, tables.reader()));
}

TEST(ConstraintManager, ConstraintsForTableKeepListOrder) {
  ConstraintManager manager;
  manager.add_foreign_key("orders", "user", "users", "id");
  ASSERT_FALSE(manager.add_unique_constraint("users", "email"));
  ASSERT_FALSE(manager.add_unique_constraint("orders", "number"));
  // Pointers into the list, in declaration order; the foreign key was declared before the unique
  // constraint.
  auto mine = manager.constraints_for_table("orders");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]->name, "fk_orders_user_users");
  EXPECT_EQ(mine[1]->name, "uk_orders_number");
  EXPECT_TRUE(manager.has_foreign_keys());
  EXPECT_TRUE(manager.constraints_for_table("nothing").empty());
}

}  // namespace
}  // namespace norvane::storage
