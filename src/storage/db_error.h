// DbError: the storage engine's error value. Eighteen kinds in a fixed order (the C
// interface classifies errors by kind); `to_string` gives the display text. An error the
// engine's callers act on also carries its cause as a type, so nobody reads it from the
// text.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace norvane::io {
struct IoError;
}

namespace norvane::storage {

enum class DbErrorKind : uint32_t {
  Io = 0,
  Serialization,
  Json,
  PageChecksum,
  InvalidPageType,
  Corrupted,
  KeyNotFound,
  TableNotFound,
  InvalidHeader,
  DatabaseFull,
  Wal,
  Transaction,
  Security,
  Validation,
  Connection,
  Authentication,
  NotSupported,
  Query,
};

// What stands behind an Io error: a failed system call (its error number, 0 when unknown),
// a file that another handle holds, or a name that a create must not replace.
enum class IoCause : uint8_t { System, Locked, NameTaken };

// What stands behind an error of another kind, where the engine knows it.
enum class ErrorCause : uint8_t {
  None,
  WriteConflict,     // Transaction: another transaction changed the same data
  WrongPassword,     // Authentication: the password does not open this file
  PasswordTooShort,  // Security: fewer bytes than a password needs
  PageFileOlder,     // Corrupted: the page file is older than the log and copy beside it
  CopyUnusable,      // Corrupted: the double-write copy an open needs cannot serve it
};

class DbError {
 public:
  DbError(DbErrorKind kind, std::string message = {}) : kind_(kind), message_(std::move(message)) {}

  static DbError io(std::string message) { return {DbErrorKind::Io, std::move(message)}; }
  // An I/O error that keeps the operating system's error number, so callers can tell
  // "not found" and "permission denied" apart.
  static DbError io(const std::error_code& ec) { return io_errno(ec.value(), ec.message()); }
  static DbError io_errno(int errno_value, std::string message) {
    DbError e(DbErrorKind::Io, std::move(message));
    e.io_errno_ = errno_value;
    return e;
  }
  // A file held by another handle (the one-writer lock): an Io error of its own cause.
  static DbError locked(std::string message) {
    DbError e(DbErrorKind::Io, std::move(message));
    e.io_cause_ = IoCause::Locked;
    return e;
  }
  // The name a create would make is taken (by a file it must never replace): an Io error of
  // its own cause, with the system's error number when a system call said so.
  static DbError name_taken(std::string message, int errno_value = 0) {
    DbError e(DbErrorKind::Io, std::move(message));
    e.io_errno_ = errno_value;
    e.io_cause_ = IoCause::NameTaken;
    return e;
  }
  static DbError write_conflict(std::string m) {
    return with_cause(DbErrorKind::Transaction, ErrorCause::WriteConflict, std::move(m));
  }
  static DbError wrong_password(std::string m) {
    return with_cause(DbErrorKind::Authentication, ErrorCause::WrongPassword, std::move(m));
  }
  static DbError password_too_short(std::string m) {
    return with_cause(DbErrorKind::Security, ErrorCause::PasswordTooShort, std::move(m));
  }
  static DbError page_file_older(std::string m) {
    return with_cause(DbErrorKind::Corrupted, ErrorCause::PageFileOlder, std::move(m));
  }
  static DbError copy_unusable(std::string m) {
    return with_cause(DbErrorKind::Corrupted, ErrorCause::CopyUnusable, std::move(m));
  }
  static DbError serialization(std::string m) { return {DbErrorKind::Serialization, std::move(m)}; }
  static DbError json(std::string m) { return {DbErrorKind::Json, std::move(m)}; }
  static DbError page_checksum(uint32_t page) { return {DbErrorKind::PageChecksum, std::to_string(page)}; }
  static DbError invalid_page_type(uint8_t type) { return {DbErrorKind::InvalidPageType, std::to_string(type)}; }
  static DbError corrupted(std::string m) { return {DbErrorKind::Corrupted, std::move(m)}; }
  static DbError key_not_found(std::string m) { return {DbErrorKind::KeyNotFound, std::move(m)}; }
  static DbError table_not_found(std::string m) { return {DbErrorKind::TableNotFound, std::move(m)}; }
  static DbError invalid_header() { return {DbErrorKind::InvalidHeader}; }
  static DbError database_full() { return {DbErrorKind::DatabaseFull}; }
  static DbError wal(std::string m) { return {DbErrorKind::Wal, std::move(m)}; }
  static DbError transaction(std::string m) { return {DbErrorKind::Transaction, std::move(m)}; }
  static DbError security(std::string m) { return {DbErrorKind::Security, std::move(m)}; }
  static DbError validation(std::string m) { return {DbErrorKind::Validation, std::move(m)}; }
  static DbError connection(std::string m) { return {DbErrorKind::Connection, std::move(m)}; }
  static DbError authentication(std::string m) { return {DbErrorKind::Authentication, std::move(m)}; }
  static DbError not_supported(std::string m) { return {DbErrorKind::NotSupported, std::move(m)}; }
  static DbError query(std::string m) { return {DbErrorKind::Query, std::move(m)}; }

  DbErrorKind kind() const { return kind_; }
  // The payload: the message for text kinds, the number for PageChecksum/InvalidPageType,
  // empty for InvalidHeader and DatabaseFull.
  const std::string& message() const { return message_; }
  // The display text, e.g. "Page checksum mismatch at page 7".
  std::string to_string() const;
  // The operating system's error number behind an Io error (0 when unknown).
  int io_errno() const { return io_errno_; }
  IoCause io_cause() const { return io_cause_; }
  ErrorCause cause() const { return cause_; }

  bool operator==(const DbError&) const = default;

 private:
  static DbError with_cause(DbErrorKind kind, ErrorCause cause, std::string message) {
    DbError e(kind, std::move(message));
    e.cause_ = cause;
    return e;
  }

  DbErrorKind kind_;
  std::string message_;
  int io_errno_ = 0;
  IoCause io_cause_ = IoCause::System;
  ErrorCause cause_ = ErrorCause::None;
};

template <class T>
using DbResult = std::expected<T, DbError>;

// The engine's DbError for a failure of the file layer, `context` put before its message:
// Io keeps the system's message and error number, a lock held by another handle stays a
// lock, a name a move must not replace stays a taken name, a refused growth is Validation.
DbError to_db_error(const io::IoError& error, std::string_view context = {});

}  // namespace norvane::storage
