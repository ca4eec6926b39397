/*
 * Checks DbError's display texts and how to_db_error turns a file-layer IoError into a DbError,
 * keeping its kind, cause, errno and message and putting an optional prefix before the message.
 */
#include "storage/db_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "io/io_error.h"

namespace norvane::storage {
namespace {

TEST(DbError, DisplayTexts) {
  EXPECT_EQ(DbError::page_checksum(7).to_string(), "Page checksum mismatch at page 7");
  EXPECT_EQ(DbError::invalid_header().to_string(), "Invalid database header");
  EXPECT_EQ(DbError::database_full().to_string(), "Database is full (max pages reached)");
  EXPECT_EQ(DbError::invalid_page_type(9).to_string(), "Invalid page type: 9");
  EXPECT_EQ(DbError::not_supported("x").to_string(), "Feature not supported: x");
  // Pins the numeric value of Query at 17, so a change in the enum's numbering fails here.
  EXPECT_EQ(static_cast<uint32_t>(DbErrorKind::Query), 17u);
}

TEST(DbError, FileLayerFailuresKeepWhatStandsBehindThem) {
  struct Case {
    io::IoError from;
    DbErrorKind kind;
    IoCause cause;
    int os_errno;
  };
  // An IoError built without an errno, such as io("short read"), is expected to give errno 0;
  // validation maps to the Validation kind with cause System.
  const Case cases[] = {
      {io::IoError::from_errno(ENOSPC, "no room"), DbErrorKind::Io, IoCause::System, ENOSPC},
      {io::IoError::io("short read"), DbErrorKind::Io, IoCause::System, 0},
      {io::IoError::locked("held"), DbErrorKind::Io, IoCause::Locked, 0},
      {io::IoError{io::IoErrorKind::NameTaken, "exists", EEXIST}, DbErrorKind::Io, IoCause::NameTaken, EEXIST},
      {io::IoError::validation("too large"), DbErrorKind::Validation, IoCause::System, 0},
  };
  for (const auto& c : cases) {
    const DbError plain = to_db_error(c.from);
    EXPECT_EQ(plain.kind(), c.kind) << c.from.message;
    EXPECT_EQ(plain.io_cause(), c.cause) << c.from.message;
    EXPECT_EQ(plain.io_errno(), c.os_errno) << c.from.message;
    EXPECT_EQ(plain.message(), c.from.message);
    // The prefix is joined as given, with no separator added: "Cannot do it: " + "no room".
    EXPECT_EQ(to_db_error(c.from, "Cannot do it: ").message(), "Cannot do it: " + c.from.message);
  }
}

}  // namespace
}  // namespace norvane::storage
