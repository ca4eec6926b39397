// DatabaseHeader: the in-memory copy of page 0 of a database file, with its binary
// encoding. Page 0 carries no checksum and is never a B-tree page: the header sits at its
// start and the rest of the page is zero.
//
// Layout (little-endian): magic u32 ("AVRN" in file order), version u32, page_size u32,
// page_count u64, shutdown mark u32 (offset 20: 1 while the tree may hold unsynced
// writes of a session that did not close cleanly), root_page u32, last flush u64 (offset
// 28: the number of the last flush that wrote page 0, 0 in a new file or one written
// before the counter existed), created_at i64, modified_at i64, protection u32 variant,
// salt (tag byte + 16 bytes), auto_create_tables byte; for a protected file then the
// 32-byte password check tag.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "io/page_size.h"
#include "storage/db_error.h"

namespace norvane::storage {

inline constexpr uint32_t kDatabaseMagic = 0x4E525641;  // "NRVA" read most significant byte first
// A second magic ("NRVD" in file order) that the file check accepts as a database file;
// this system never writes it.
inline constexpr uint32_t kAlternateDatabaseMagic = 0x4456524E;
inline constexpr uint32_t kDatabaseFormatVersion = 1;

enum class Protection : uint32_t {
  None = 0,
  Legacy = 1,  // never written; opens like None
  Password = 2,
};

using PasswordSalt = std::array<uint8_t, 16>;
using PasswordCheckTag = std::array<uint8_t, 32>;

struct DatabaseHeader {
  uint32_t magic = kDatabaseMagic;
  uint32_t version = kDatabaseFormatVersion;
  uint32_t page_size = io::kPageSize;
  uint64_t page_count = 1;
  uint32_t shutdown_mark = 0;  // the reserved word at offset 20
  uint32_t root_page = 0;
  // Every flush of the page file writes page 0 and counts itself here; the double-write
  // file and the log's memory-cap checkpoints carry the same number, so an open can tell
  // which state of the page file they continue.
  uint64_t last_flush = 0;  // the reserved word at offset 28
  int64_t created_at = 0;
  int64_t modified_at = 0;
  Protection protection = Protection::None;
  std::optional<PasswordSalt> salt;
  bool auto_create_tables = true;
  // Present only on protected files created by this system; older protected files end
  // without it and open without a password check.
  std::optional<PasswordCheckTag> password_check;

  bool is_protected() const { return protection == Protection::Password; }

  // The encoded header (58 bytes, 74 with a salt, 106 with a password check tag).
  std::string encode() const;
  // The encoded header, zero-padded to one page.
  std::string encode_page() const;
  // Decodes the header from the start of page 0; bytes after it are ignored.
  static DbResult<DatabaseHeader> decode(std::span<const uint8_t> bytes);
};

// The magic number a file starts with: its first four bytes read little-endian; nullopt
// when `start` holds fewer than four bytes.
std::optional<uint32_t> file_magic(std::span<const uint8_t> start);

}  // namespace norvane::storage
