// IoError: how the page file reports a failure. The page file sits below the storage
// engine, so it has its own small error value; the engine turns it into a DbError
// (`storage::to_db_error`, beside DbError). Io carries the system's message and, when a
// system call failed, its error number (so a host can tell a missing file from a refused
// one); Validation a refused request (the 100 GiB growth cap), Locked a file another
// handle holds, NameTaken a move refused because its new name exists.
#pragma once
#include <expected>
#include <string>

namespace norvane::io {

enum class IoErrorKind { Io, Validation, Locked, NameTaken };

struct IoError {
  IoErrorKind kind = IoErrorKind::Io;
  std::string message;
  int os_errno = 0;  // 0 when the failure is not a system call's

  static IoError io(std::string m) { return {IoErrorKind::Io, std::move(m)}; }
  static IoError from_errno(int err, std::string m) { return {IoErrorKind::Io, std::move(m), err}; }
  static IoError validation(std::string m) { return {IoErrorKind::Validation, std::move(m)}; }
  static IoError locked(std::string m) { return {IoErrorKind::Locked, std::move(m)}; }
  bool operator==(const IoError&) const = default;
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace norvane::io
