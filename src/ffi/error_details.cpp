/*
 * Turns storage errors into ErrorDetails records, each holding a code, message, context,
 * suggestions and a doc_link, and writes those records as JSON. It also masks file paths inside
 * text. classify_error first asks record_for_cause about the error's typed cause, then falls back
 * on the error kind. For the Io, Transaction and Authentication kinds it further looks at the IO
 * cause, errno or the words of the text. Every record is built by ErrorDetails::make, which
 * derives the code and doc_link from the category and number. redact_paths scans decoded code
 * points but copies untouched characters as their original bytes.
 */
#include "ffi/error_details.h"

#include <cerrno>
#include <cstdio>
#include <optional>

#include "util/json_writer.h"
#include "util/unicode.h"

namespace norvane::ffi {
namespace {

// Spells the category inside the code; a value outside the enum falls back to "FFI".
const char* category_name(ErrorCategory c) {
  switch (c) {
    case ErrorCategory::Auth: return "AUTH";
    case ErrorCategory::Table: return "TABLE";
    case ErrorCategory::Query: return "QUERY";
    case ErrorCategory::Txn: return "TXN";
    case ErrorCategory::Io: return "IO";
    case ErrorCategory::Ffi: return "FFI";
  }
  return "FFI";
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::vector<std::string> corrupted_suggestions() {
  return {"Restore from a backup if available",
          "Run norvane_verify_integrity() to get a detailed corruption report"};
}

// A masked path runs until whitespace or a quote, so a path that contains a space is masked only
// up to that space.
bool is_terminator(char32_t c) { return util::is_white_space(c) || c == U'"' || c == U'\''; }

// Only ASCII A–Z are lowered, which is enough to match the ASCII prefixes in redact_paths.
char32_t ascii_lower(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }

// The record an error's typed cause chooses, or nullopt for an error that carries none (the
// kind's row and its words decide those).
std::optional<ErrorDetails> record_for_cause(const storage::DbError& error) {
  using storage::ErrorCause;
  switch (error.cause()) {
    case ErrorCause::None: return std::nullopt;
    case ErrorCause::WriteConflict: return ErrorDetails::write_conflict();
    case ErrorCause::WrongPassword: return ErrorDetails::incorrect_password();
    case ErrorCause::PasswordTooShort:
      // The engine refuses a short password as a Security error, and hosts have always seen
      // it under that kind's record (its code and its text), not the short-password record
      // of an Authentication error.
      return std::nullopt;
    case ErrorCause::PageFileOlder:
    case ErrorCause::CopyUnusable: return ErrorDetails::database_corrupted(error.message());
  }
  return std::nullopt;
}

}  // namespace

ErrorDetails ErrorDetails::make(ErrorCategory category, int number, std::string message, std::string context,
                                std::vector<std::string> suggestions) {
  char code[32];
  // The number is zero-padded to three digits: Txn with 1 gives "NVX-TXN-001" and Io with 99 gives
  // "NVX-IO-099". The longest category name leaves the code well inside the 32-byte buffer.
  std::snprintf(code, sizeof code, "NVX-%s-%03d", category_name(category), number);
  ErrorDetails d;
  d.code = code;
  d.message = std::move(message);
  d.context = std::move(context);
  d.suggestions = std::move(suggestions);
  // Built in place: GCC 12 misreads the moved temporary of a "+" chain as an overflow here
  // when this file is compiled in a batch with the thread sanitizer.
  d.doc_link.assign(kErrorDocsBase).append("/docs/errors/").append(d.code);
  return d;
}

// Shared by the PageFileOlder and CopyUnusable causes and by the PageChecksum and Corrupted kinds,
// each passing its own context text.
ErrorDetails ErrorDetails::database_corrupted(std::string context) {
  return make(ErrorCategory::Io, 3, "Database file 'database' is corrupted", std::move(context),
              corrupted_suggestions());
}

ErrorDetails ErrorDetails::write_conflict() {
  return make(ErrorCategory::Txn, 1, "Transaction 0 encountered a write conflict",
              "Another concurrent transaction modified the same data.",
              {"Retry the transaction (use transactionWithRetry() for automatic retries)",
               "Consider using a lower isolation level if strict consistency is not required"});
}

ErrorDetails ErrorDetails::table_not_found(const std::string& table) {
  return make(ErrorCategory::Table, 1, "Table '" + table + "' does not exist in database 'database'",
              "You attempted to operate on a non-existent table with auto-creation disabled.",
              {"Create the table first: db.createTable('" + table + "')",
               "Enable auto-creation: Norvane.open('app.nvx', auto_create_tables=True)",
               "Check for typos in the table name"});
}

ErrorDetails ErrorDetails::database_not_found() {
  return make(ErrorCategory::Io, 1, "Database file 'database' not found",
              "The specified database file does not exist at the given path.",
              {"Check the file path for typos", "Use Norvane.open() to create a new database automatically",
               "Verify the working directory is correct"});
}

ErrorDetails ErrorDetails::permission_denied() {
  return make(ErrorCategory::Io, 2, "Permission denied accessing 'database'",
              "The process does not have the required permissions to read or write the database file.",
              {"Check file permissions (chmod 600 on Unix)", "Run the process with appropriate privileges",
               "Verify the file is not locked by another process"});
}

ErrorDetails ErrorDetails::database_locked() {
  return make(ErrorCategory::Io, 4, "Database file 'database' is locked by another handle",
              "The database file is open in another handle, in this process or another; a file has one writer at a time.",
              {"Close the other handle first, or use it instead of opening the file again",
               "Check for another process that has the database open"});
}

ErrorDetails ErrorDetails::incorrect_password() {
  return make(ErrorCategory::Auth, 1, "Incorrect password for database 'database'",
              "The password you provided does not match the encryption key for this database.",
              {"Verify you're using the correct password", "Check for typos or case sensitivity",
               "If you've forgotten the password, the database cannot be recovered"});
}

ErrorDetails ErrorDetails::password_too_short() {
  return make(ErrorCategory::Auth, 2, "Password must be at least 8 characters long",
              "The provided password does not meet the minimum length requirement.",
              {"Use a password with at least 8 characters", "Consider using a passphrase for better security"});
}

ErrorDetails classify_error(const storage::DbError& error) {
  using storage::DbErrorKind;
  // The cause outranks the kind: an error carrying WriteConflict gets the conflict record whatever
  // its kind or text.
  if (auto chosen = record_for_cause(error)) return std::move(*chosen);
  // No cause: the kind, and for some kinds the words of the text, choose the record.
  const std::string& text = error.message();
  switch (error.kind()) {
    case DbErrorKind::Io:
      // The Locked cause is tested before errno, so a lock failure gets its own record first. An
      // I/O error matched by none of the three tests becomes IO-099, with the text appended to its
      // message.
      if (error.io_cause() == storage::IoCause::Locked) return ErrorDetails::database_locked();
      if (error.io_errno() == ENOENT) return ErrorDetails::database_not_found();
      if (error.io_errno() == EACCES || error.io_errno() == EPERM) return ErrorDetails::permission_denied();
      return ErrorDetails::make(ErrorCategory::Io, 99, "I/O error: " + text, "A file I/O error occurred.",
                                {"Check disk space and file permissions."});
    case DbErrorKind::PageChecksum:
      // The error text is used as the page reference: text "17" yields the context "Page checksum
      // mismatch at page 17".
      return ErrorDetails::database_corrupted("Page checksum mismatch at page " + text);
    case DbErrorKind::Corrupted:
      return ErrorDetails::database_corrupted(text);
    case DbErrorKind::KeyNotFound:
      return ErrorDetails::make(ErrorCategory::Query, 3, "Key '" + text + "' not found",
                                "The requested record does not exist.", {"Verify the record ID is correct"});
    case DbErrorKind::TableNotFound:
      return ErrorDetails::table_not_found(text);
    case DbErrorKind::Transaction:
      // Chosen by the words of the text: "conflict" or "write-write" anywhere gives TXN-001.
      // Anything else gives TXN-099, carrying the text as its message.
      if (contains(text, "conflict") || contains(text, "write-write")) return ErrorDetails::write_conflict();
      return ErrorDetails::make(ErrorCategory::Txn, 99, text, "A transaction error occurred.",
                                {"Retry the operation or check transaction state."});
    case DbErrorKind::Security:
      // A Security error, including one whose cause is PasswordTooShort, gets AUTH-099 carrying
      // its own text.
      return ErrorDetails::make(ErrorCategory::Auth, 99, text, "A security error occurred.",
                                {"Check your credentials and permissions."});
    case DbErrorKind::Validation:
      return ErrorDetails::make(ErrorCategory::Query, 4, text, "Input validation failed.",
                                {"Check the input values and constraints."});
    case DbErrorKind::Authentication:
      // The incorrect-password words are tested before the short-password words. So a text
      // mentioning both "decrypt" and "too short" gives AUTH-001, not AUTH-002.
      if (contains(text, "Incorrect password") || contains(text, "incorrect password") || contains(text, "decrypt") ||
          contains(text, "key mismatch")) {
        return ErrorDetails::incorrect_password();
      }
      if (contains(text, "8 characters") || contains(text, "too short")) return ErrorDetails::password_too_short();
      return ErrorDetails::make(ErrorCategory::Auth, 99, text, "An authentication error occurred.",
                                {"Check your credentials and try again."});
    case DbErrorKind::Query:
      return ErrorDetails::make(ErrorCategory::Query, 99, text, "A query execution error occurred.",
                                {"Check your SQL syntax and table/column names."});
    default:
      // Any other kind becomes FFI-099, carrying the error's to_string text rather than its bare
      // message.
      return ErrorDetails::make(ErrorCategory::Ffi, 99, error.to_string(), "An unexpected error occurred.",
                                {"Check the error details and consult the documentation."});
  }
}

std::string error_details_json(const ErrorDetails& d) {
  // Built by hand with a fixed key order. Every value goes through append_json_string, and an
  // empty suggestion list writes [].
  std::string out = "{\"code\":";
  util::append_json_string(out, d.code);
  out += ",\"message\":";
  util::append_json_string(out, d.message);
  out += ",\"context\":";
  util::append_json_string(out, d.context);
  out += ",\"suggestions\":[";
  for (size_t i = 0; i < d.suggestions.size(); ++i) {
    if (i) out.push_back(',');
    util::append_json_string(out, d.suggestions[i]);
  }
  out += "],\"doc_link\":";
  util::append_json_string(out, d.doc_link);
  out.push_back('}');
  return out;
}

std::string redact_paths(std::string_view text) {
  // Decode once into code points with their byte offsets, so look-ahead is by character.
  std::u32string cps;
  std::vector<size_t> offsets;
  for (size_t pos = 0; pos < text.size();) {
    offsets.push_back(pos);
    cps.push_back(util::next_code_point(text, pos));
  }
  offsets.push_back(text.size());
  std::string out;
  out.reserve(text.size());
  const size_t n = cps.size();
  auto skip_to_terminator = [&](size_t i) {
    while (i < n && !is_terminator(cps[i])) ++i;
    return i;
  };
  static const std::u32string prefixes[] = {U"home/", U"usr/", U"var/", U"tmp/", U"etc/", U"root", U"opt/", U"proc"};
  size_t i = 0;
  while (i < n) {
    const char32_t c = cps[i];
    const bool letter = (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
    // A drive letter needs a slash or backslash after its colon: "C:\data" and "d:/x" are masked,
    // but "C:" at the end of text and "a:b" are not.
    if (letter && i + 2 < n && cps[i + 1] == U':' && (cps[i + 2] == U'\\' || cps[i + 2] == U'/')) {
      out += "<path>";
      i = skip_to_terminator(i);
      continue;
    }
    if (c == U'/') {
      std::u32string ahead;
      // Up to five characters after the slash are lowered and compared with each prefix, and a
      // prefix matches only when that many characters exist. So "/Home/u" matches "home/" and
      // "/rootfs" matches "root", but "/tmp" at the end of text does not match "tmp/".
      for (size_t k = i + 1; k < n && k <= i + 5; ++k) ahead.push_back(ascii_lower(cps[k]));
      bool match = false;
      for (const auto& p : prefixes) {
        if (ahead.compare(0, p.size(), p) == 0 && ahead.size() >= p.size()) match = true;
      }
      if (match) {
        out += "<path>";
        // Masking starts at the slash or drive letter itself, so the text before it stays:
        // "file=/tmp/a.db failed" becomes "file=<path> failed".
        i = skip_to_terminator(i);
        continue;
      }
    }
    // Two backslashes start a masked path; a single backslash is copied as it is.
    if (c == U'\\' && i + 1 < n && cps[i + 1] == U'\\') {
      out += "<path>";
      i = skip_to_terminator(i);
      continue;
    }
    // Unmasked characters are copied from the original bytes, not re-encoded from the decoded code
    // point.
    out.append(text.substr(offsets[i], offsets[i + 1] - offsets[i]));
    ++i;
  }
  return out;
}

}  // namespace norvane::ffi
