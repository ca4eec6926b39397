/*
 * Turns an engine error into display text and maps file-layer failures onto engine errors.
 * to_string puts a label chosen by kind before the stored message. to_db_error picks the DbError
 * factory from the file layer's kind, so the cause and the system's error number survive the
 * conversion.
 */
#include "storage/db_error.h"

#include "io/io_error.h"

namespace norvane::storage {

std::string DbError::to_string() const {
  // InvalidHeader and DatabaseFull ignore the message and give fixed text. PageChecksum's message
  // is the page number, which gives e.g. "Page checksum mismatch at page 7".
  switch (kind_) {
    case DbErrorKind::Io: return "I/O error: " + message_;
    case DbErrorKind::Serialization: return "Serialization error: " + message_;
    case DbErrorKind::Json: return "JSON error: " + message_;
    case DbErrorKind::PageChecksum: return "Page checksum mismatch at page " + message_;
    case DbErrorKind::InvalidPageType: return "Invalid page type: " + message_;
    case DbErrorKind::Corrupted: return "Database corrupted: " + message_;
    case DbErrorKind::KeyNotFound: return "Key not found: " + message_;
    case DbErrorKind::TableNotFound: return "Table not found: " + message_;
    case DbErrorKind::InvalidHeader: return "Invalid database header";
    case DbErrorKind::DatabaseFull: return "Database is full (max pages reached)";
    case DbErrorKind::Wal: return "WAL error: " + message_;
    case DbErrorKind::Transaction: return "Transaction error: " + message_;
    case DbErrorKind::Security: return "Security error: " + message_;
    case DbErrorKind::Validation: return "Validation error: " + message_;
    case DbErrorKind::Connection: return "Connection error: " + message_;
    case DbErrorKind::Authentication: return "Authentication error: " + message_;
    case DbErrorKind::NotSupported: return "Feature not supported: " + message_;
    case DbErrorKind::Query: return "Query error: " + message_;
  }
  // Reached only for a value outside the listed kinds, such as one cast from an integer; the bare
  // message is returned.
  return message_;
}

DbError to_db_error(const io::IoError& error, std::string_view context) {
  // The context is joined with no separator: "open: " and "denied" give "open: denied", so callers
  // supply their own punctuation.
  std::string message = std::string(context) + error.message;
  switch (error.kind) {
    case io::IoErrorKind::Validation: return DbError::validation(std::move(message));
    case io::IoErrorKind::Locked: return DbError::locked(std::move(message));
    case io::IoErrorKind::NameTaken: return DbError::name_taken(std::move(message), error.os_errno);
    case io::IoErrorKind::Io: break;
  }
  return DbError::io_errno(error.os_errno, std::move(message));
}

}  // namespace norvane::storage
