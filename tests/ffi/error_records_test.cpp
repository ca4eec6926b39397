/*
 * Checks how engine errors become the coded records a host reads. Path redaction hides file
 * locations in message text. classify_error maps each DbError to a code, a message with file names
 * replaced by 'database', a context and a doc link. It chooses by the error's typed cause when
 * there is one and by its text otherwise. The per-thread last-error slot gives the record both as
 * plain text and as JSON.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "ffi/error_details.h"
#include "ffi/last_error.h"
#include "norvane_db.h"
#include "util/json_reader.h"

namespace norvane::ffi {
namespace {

using storage::DbError;

// A path runs up to a terminator such as a space, a quote or the U+2028 line separator. Slashes
// inside a word, as in I/O, start no path, and /Users/user/db.nvx is expected untouched.
TEST(RedactPaths, ReplacesPathsUpToATerminator) {
  const std::pair<std::string, std::string> cases[] = {
      {"open /home/user/db.nvx failed", "open <path> failed"},
      {"C:\\data\\x.nvx", "<path>"},
      {"'/etc/passwd'", "'<path>'"},
      {"\\\\srv\\share x", "<path> x"},
      {"/Users/user/db.nvx", "/Users/user/db.nvx"},
      {"I/O error", "I/O error"},
      {"/TMP/x", "<path>"},
      {"see https://example.com now", "see http<path> now"},
      {"at /root", "at <path>"},
      {"/proc\xE2\x80\xA8next", "<path>\xE2\x80\xA8next"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_paths(in), out) << in;
}

TEST(ClassifyError, MapsEngineErrorsToCodedRecords) {
  struct Case {
    DbError error;
    std::string code;
    std::string message;
  };
  // Messages drop the engine's own file names: the locked error naming 'x.nvx' comes out naming
  // 'database'. For transaction and authentication errors the text chooses the code, so 'nope'
  // falls to TXN-099 while a write-write conflict is TXN-001.
  const Case cases[] = {
      {DbError::io_errno(ENOENT, "No such file"), "NVX-IO-001", "Database file 'database' not found"},
      {DbError::io_errno(EACCES, "denied"), "NVX-IO-002", "Permission denied accessing 'database'"},
      {DbError::io("disk full"), "NVX-IO-099", "I/O error: disk full"},
      {DbError::locked("Database file 'x.nvx' is locked by another handle"), "NVX-IO-004",
       "Database file 'database' is locked by another handle"},
      // The system's "would block" is an I/O error like any other, not a lock.
      {DbError::io_errno(EWOULDBLOCK, "Resource temporarily unavailable"), "NVX-IO-099",
       "I/O error: Resource temporarily unavailable"},
      {DbError::page_checksum(7), "NVX-IO-003", "Database file 'database' is corrupted"},
      {DbError::key_not_found("users:1"), "NVX-QUERY-003", "Key 'users:1' not found"},
      {DbError::table_not_found("t"), "NVX-TABLE-001", "Table 't' does not exist in database 'database'"},
      {DbError::transaction("write-write conflict on users:1"), "NVX-TXN-001",
       "Transaction 0 encountered a write conflict"},
      {DbError::transaction("nope"), "NVX-TXN-099", "nope"},
      {DbError::authentication("Incorrect password, too short"), "NVX-AUTH-001",
       "Incorrect password for database 'database'"},
      {DbError::authentication("Password must be at least 8 characters long"), "NVX-AUTH-002",
       "Password must be at least 8 characters long"},
      {DbError::query("no such column"), "NVX-QUERY-099", "no such column"},
      {DbError::invalid_header(), "NVX-FFI-099", "Invalid database header"},
      {DbError::validation("bad"), "NVX-QUERY-004", "bad"},
  };
  for (const auto& c : cases) {
    const ErrorDetails d = classify_error(c.error);
    EXPECT_EQ(d.code, c.code) << c.error.to_string();
    EXPECT_EQ(d.message, c.message) << c.error.to_string();
    // Every doc link is the base, then /docs/errors/, then the code.
    std::string link(kErrorDocsBase);
    link += "/docs/errors/";
    link += c.code;
    EXPECT_EQ(d.doc_link, link);
  }
  // The context keeps the page number that the generic message leaves out.
  EXPECT_EQ(classify_error(DbError::page_checksum(7)).context, "Page checksum mismatch at page 7");
}

TEST(ClassifyError, ATypedCauseChoosesTheRecordWhateverTheText) {
  // None of these texts holds a word the rule for errors without a cause looks for.
  struct Case {
    DbError error;
    std::string code;
    std::string message;
    std::string context;
  };
  // A typed cause outranks the text. password_too_short gives AUTH-099 with a generic context, not
  // the AUTH-002 that the text rule gives its usual text, and the two file causes keep their own
  // text as context under IO-003.
  const Case cases[] = {
      {DbError::write_conflict("users:1 changed under it"), "NVX-TXN-001", "Transaction 0 encountered a write conflict",
       "Another concurrent transaction modified the same data."},
      {DbError::wrong_password("the key does not fit"), "NVX-AUTH-001", "Incorrect password for database 'database'",
       "The password you provided does not match the encryption key for this database."},
      {DbError::password_too_short("below the minimum"), "NVX-AUTH-099", "below the minimum",
       "A security error occurred."},
      {DbError::page_file_older("the file lags what lies beside it"), "NVX-IO-003",
       "Database file 'database' is corrupted", "the file lags what lies beside it"},
      {DbError::copy_unusable("the copy is gone"), "NVX-IO-003", "Database file 'database' is corrupted",
       "the copy is gone"},
  };
  for (const auto& c : cases) {
    const ErrorDetails d = classify_error(c.error);
    EXPECT_EQ(d.code, c.code) << c.error.to_string();
    EXPECT_EQ(d.message, c.message) << c.error.to_string();
    EXPECT_EQ(d.context, c.context) << c.error.to_string();
  }
  // The engine's own errors of those causes read as they always did.
  EXPECT_EQ(DbError::wrong_password("Incorrect password").to_string(), "Authentication error: Incorrect password");
  EXPECT_EQ(DbError::password_too_short("Password must be at least 8 characters long").to_string(),
            "Security error: Password must be at least 8 characters long");
}

TEST(LastError, CodedRecordTextAndJson) {
  set_last_error(DbError::io_errno(ENOENT, "gone"));
  EXPECT_STREQ(norvane_last_error(), "NVX-IO-001: Database file 'database' not found");
  // The keys are compared in sequence, so the record must list them in exactly this order.
  auto json = util::parse_ordered_json(norvane_last_error_json());
  ASSERT_TRUE(json.has_value());
  std::vector<std::string> keys;
  for (auto it = json->begin(); it != json->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "message", "context", "suggestions", "doc_link"}));
  EXPECT_EQ((*json)["suggestions"].size(), 3u);
  EXPECT_EQ(norvane_get_error_details(), norvane_last_error_json());
  // Clearing empties both the text and the JSON form.
  clear_last_error();
  EXPECT_EQ(norvane_last_error(), nullptr);
  EXPECT_EQ(norvane_last_error_json(), nullptr);
}

TEST(LastError, PlainMessagesAreRedactedAndNulSafe) {
  set_last_error_message("cannot open /tmp/x.nvx");
  EXPECT_STREQ(norvane_last_error(), "cannot open <path>");
  // A plain message is recorded as NVX-FFI-099 with an empty context and no suggestions, and its
  // path is redacted in the JSON as in the text.
  std::string record = R"({"code":"NVX-FFI-099","message":"cannot open <path>","context":"","suggestions":[],)";
  record += R"("doc_link":")";
  record += kErrorDocsBase;
  record += R"(/docs/errors/NVX-FFI-099"})";
  EXPECT_EQ(std::string(norvane_last_error_json()), record);
  set_last_error_message(std::string("a\0b", 3));
  EXPECT_STREQ(norvane_last_error(), "(error)");
  EXPECT_NE(std::string(norvane_last_error_json()).find("a\\u0000b"), std::string::npos);
}

TEST(LastError, IsPerThread) {
  set_last_error_message("main thread");
  std::string seen_in_other = "unset";
  // A new thread starts with no error, and setting one there does not reach the main thread's.
  std::thread other([&] {
    seen_in_other = norvane_last_error() == nullptr ? "empty" : norvane_last_error();
    set_last_error_message("other thread");
  });
  other.join();
  EXPECT_EQ(seen_in_other, "empty");
  EXPECT_STREQ(norvane_last_error(), "main thread");
}

}  // namespace
}  // namespace norvane::ffi
