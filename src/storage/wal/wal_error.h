// The failure value of the write-ahead log: a kind, a message and, when a system call
// failed, its error number, so the engine's `DbError` tells a missing log or a refused one
// apart exactly as it does for the page file. The database turns it into a `DbError` or
// drops it.
#pragma once
#include <string>
#include <string_view>
#include <system_error>

#include "storage/db_error.h"

namespace norvane::storage {

enum class WalErrorKind {
  InvalidData,   // the log's bytes are damaged
  InvalidInput,  // the caller asked for something the log cannot hold
  NotConnected,  // the log has no writer (after a failed truncate)
  Os,            // an operating-system call failed
  NotRegular,    // the log's path holds something other than a regular file
};

struct WalError {
  WalErrorKind kind;
  std::string message;
  int os_errno = 0;  // the system call's error number (Os), else 0

  static WalError from_errno(int err, std::string_view what) {
    return {WalErrorKind::Os, std::string(what) + ": " + std::system_category().message(err), err};
  }
  static WalError from_error_code(const std::error_code& ec, std::string_view what) {
    return {WalErrorKind::Os, std::string(what) + ": " + ec.message(), ec.value()};
  }
  // As the engine reports it: "I/O error: {message}", with the error number kept.
  DbError to_db_error() const { return DbError::io_errno(os_errno, message); }
  // The engine's error for a log that is there but cannot be read: "I/O error: Log '{path}'
  // cannot be read: {message}", its error number kept, as the page file's would be.
  DbError unreadable_log(const std::string& path) const {
    return DbError::io_errno(os_errno, "Log '" + path + "' cannot be read: " + message);
  }
  bool operator==(const WalError&) const = default;
};

}  // namespace norvane::storage
