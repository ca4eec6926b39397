// The failure value of the write-ahead log: a plain I/O error (a kind and a message).
// The database turns it into a `DbError` or drops it.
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

  static WalError from_errno(int err, std::string_view what) {
    return {WalErrorKind::Os, std::string(what) + ": " + std::system_category().message(err)};
  }
  // As the engine reports it: "I/O error: {message}".
  DbError to_db_error() const { return DbError::io(message); }
  bool operator==(const WalError&) const = default;
};

}  // namespace norvane::storage
