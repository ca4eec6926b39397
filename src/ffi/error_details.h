// Coded error records of the C interface: ErrorDetails (code "NVX-{category}-{nnn}",
// message, context, suggestions, doc_link), the classification of engine errors, the
// compact JSON form, and the removal of file paths from every stored text.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "storage/db_error.h"

namespace norvane::ffi {

enum class ErrorCategory { Auth = 0, Table = 1, Query = 2, Txn = 3, Io = 4, Ffi = 5 };

struct ErrorDetails {
  std::string code;
  std::string message;
  std::string context;
  std::vector<std::string> suggestions;
  std::string doc_link;

  static ErrorDetails make(ErrorCategory category, int number, std::string message, std::string context,
                           std::vector<std::string> suggestions);
  static ErrorDetails database_corrupted(std::string context);
  static ErrorDetails write_conflict();
  static ErrorDetails table_not_found(const std::string& table);
  static ErrorDetails database_not_found();
  static ErrorDetails permission_denied();
  // NVX-IO-004: the file is open in another handle (one writer per file).
  static ErrorDetails database_locked();
  static ErrorDetails incorrect_password();
  static ErrorDetails password_too_short();
};

// Base address of the error documentation; every doc_link is this + "/docs/errors/" + code.
inline constexpr std::string_view kErrorDocsBase = "https://norvane-db.dev";

// The record for an engine error: from its typed cause when it carries one, else from its
// kind and, for a Transaction or Authentication error, the words of its text.
ErrorDetails classify_error(const storage::DbError& error);
std::string error_details_json(const ErrorDetails& details);
// Replaces absolute, drive and network paths by "<path>".
std::string redact_paths(std::string_view text);

}  // namespace norvane::ffi
