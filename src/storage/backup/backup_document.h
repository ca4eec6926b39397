// The logical backup document: every user table with all its records, as compact JSON
//   {"header":{"version","created_at","database_name","table_count","total_records",
//              "backup_type","compressed","parent_backup"},
//    "tables":[{"name","records":[...]}]}
// written to a file as the JSON text or as one zstd frame of it (level 3). A reader tells
// the two apart by trying to decompress. Failures are plain texts, which the statement
// language wraps into its own results.
//
// Files are written with mode 0600 from their first byte, through a synced temporary file
// renamed into place: a failed or interrupted save never damages the previous backup. The
// target is checked as every copy's is (copy_target.h): never a file a database needs.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvane::storage {

inline constexpr uint32_t kBackupVersion = 2;
inline constexpr std::string_view kBackupDatabaseName = "norvane_backup";
inline constexpr int kBackupZstdLevel = 3;
// A compressed backup never decompresses to more than this: a small crafted file must not
// be able to take the machine's memory.
inline constexpr size_t kMaxBackupTextBytes = size_t{1} << 30;

enum class BackupType : uint32_t { Full = 0, Incremental = 1 };

struct BackupHeader {
  uint32_t version = kBackupVersion;
  std::string created_at;  // RFC 3339 UTC, "+00:00"
  std::string database_name;
  uint64_t table_count = 0;
  uint64_t total_records = 0;
  BackupType backup_type = BackupType::Full;
  bool compressed = false;  // written false, also when the file is compressed
  std::optional<std::string> parent_backup;
};

struct TableBackup {
  std::string name;
  std::vector<nlohmann::json> records;
};

struct DatabaseBackup {
  BackupHeader header;
  std::vector<TableBackup> tables;

  // A Full backup of version 2 made now, with its counts filled in.
  static DatabaseBackup make(std::string database_name, std::vector<TableBackup> tables);

  // The document as compact JSON text; the writer's error text on failure.
  std::expected<std::string, std::string> serialize_json() const;
  // The reader's error text on failure ("missing field `compressed` ...").
  static std::expected<DatabaseBackup, std::string> deserialize_json(std::string_view bytes);

  // "Failed to serialize backup: {}", "Failed to compress backup: {}",
  // "Failed to write backup file: {}" (also for a target the copy check refuses, which is
  // never replaced). `source_database`: the page file of the database the backup was taken
  // from, whose own files are refused as such (none given: only by the other rules).
  std::expected<void, std::string> save(const std::string& path, bool compress,
                                        const std::string& source_database = {}) const;
  // "Failed to read backup file: {}", "Failed to parse backup: {}",
  // "Backup version too new: expected 2, got {}".
  // `max_text_bytes` caps the decompressed text.
  static std::expected<DatabaseBackup, std::string> load(const std::string& path,
                                                         size_t max_text_bytes = kMaxBackupTextBytes);
};

// "YYYY-MM-DDTHH:MM:SS", a point and 3, 6 or 9 digits when the nanoseconds are not zero,
// then "+00:00".
std::string backup_timestamp(int64_t unix_nanos);

}  // namespace norvane::storage
