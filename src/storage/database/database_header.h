// DatabaseHeader: the in-memory copy of page 0 of a database file, with its binary
// encoding. Page 0 carries no checksum and is never a B-tree page: the header sits at its
// start, the flush token at a fixed offset past it, and the rest of the page is zero.
//
// Page 0 (integers little-endian):
//
//   offset 0   u32 magic ("AVRN" in file order)     offset 4   u32 version (1)
//   offset 8   u32 page size (4096)                 offset 12  u64 page count
//   offset 20  u32 shutdown mark (1 while the tree may hold unsynced writes of a session
//              that did not close cleanly)
//   offset 24  u32 root page
//   offset 28  u64 last flush (the number of the last flush that wrote page 0; 0 in a new
//              file or one written before the counter existed)
//   offset 36  i64 created at (Unix seconds)        offset 44  i64 modified at
//   offset 52  u32 protection (a variant: 0 none, 1 never written, 2 password)
//   offset 56  u8  salt tag (0 or 1)
//   offset 57  16 bytes salt, present when the tag is 1
//   then       u8  auto-create tables (0 or 1): offset 57, or 73 after a salt
//   then       32 bytes password check tag, on a protected file created by this system
//              (offset 74 after a salt)
//   offset 128 u64 flush token (random, drawn at create and anew by every flush; 0 in a
//              file written before the token existed). It lies past the longest header
//              and not right after it: a protected file reads whatever follows its header
//              as the check tag, and a reader that knows no token reads the header as ever.
// The fields after the salt tag move with it, so only the fixed ones are named below.
#pragma once
#include <array>
#include <cstddef>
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

// The offsets of page 0's fixed fields, drawn above.
namespace page_zero_layout {
inline constexpr size_t kMagicAt = 0;
inline constexpr size_t kVersionAt = 4;
inline constexpr size_t kPageSizeAt = 8;
inline constexpr size_t kPageCountAt = 12;
inline constexpr size_t kShutdownMarkAt = 20;
inline constexpr size_t kRootPageAt = 24;
inline constexpr size_t kLastFlushAt = 28;
inline constexpr size_t kCreatedAtAt = 36;
inline constexpr size_t kModifiedAtAt = 44;
inline constexpr size_t kProtectionAt = 52;
inline constexpr size_t kSaltTagAt = 56;
inline constexpr size_t kSaltAt = 57;
inline constexpr size_t kFlushTokenAt = 128;
}  // namespace page_zero_layout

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
  // Which state of the page file this is, beside the flush number: the number alone is the
  // same in a copy of the file that went on elsewhere, or in another database of the same
  // age. The double-write copy names the token it leads from and the one it leads to.
  uint64_t flush_token = 0;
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
  // Page 0: the encoded header, the flush token, zeros to the page's end.
  std::string encode_page() const;
  // Decodes the header from the start of page 0, and the flush token when `bytes` reaches
  // it; other bytes after the header are ignored.
  static DbResult<DatabaseHeader> decode(std::span<const uint8_t> bytes);
};

// A new flush token: random and never 0 (the mark of a file without one). Security error
// when no random bytes can be had.
DbResult<uint64_t> new_flush_token();

// The magic number a file starts with: its first four bytes read little-endian; nullopt
// when `start` holds fewer than four bytes.
std::optional<uint32_t> file_magic(std::span<const uint8_t> start);

}  // namespace norvane::storage
