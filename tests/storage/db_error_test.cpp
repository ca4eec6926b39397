#include "storage/db_error.h"

#include <gtest/gtest.h>

namespace norvane::storage {
namespace {

TEST(DbError, DisplayTexts) {
  EXPECT_EQ(DbError::page_checksum(7).to_string(), "Page checksum mismatch at page 7");
  EXPECT_EQ(DbError::invalid_header().to_string(), "Invalid database header");
  EXPECT_EQ(DbError::database_full().to_string(), "Database is full (max pages reached)");
  EXPECT_EQ(DbError::invalid_page_type(9).to_string(), "Invalid page type: 9");
  EXPECT_EQ(DbError::not_supported("x").to_string(), "Feature not supported: x");
  EXPECT_EQ(static_cast<uint32_t>(DbErrorKind::Query), 17u);
}

}  // namespace
}  // namespace norvane::storage
