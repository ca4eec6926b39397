/*
 * Turns a DatabaseBackup into compact JSON text and back, and moves that text to and from a file.
 * make fills a fresh header with the current time and counts. save checks the target with
 * CopyTarget, serializes, optionally zstd-compresses, and writes atomically with the same target
 * handed on for a last check. load decompresses under a size cap or takes the bytes as plain text,
 * parses, and refuses a newer version. Parsing validates the whole header before it takes the
 * tables, whose records are moved out of the parsed document.
 */
#include "storage/backup/backup_document.h"

#include <utility>

#include "storage/backup/copy_target.h"
#include "util/atomic_file.h"
#include "util/clock.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/zstd_codec.h"

namespace norvane::storage {
namespace {

using nlohmann::json;


// Any value other than Full is written as Incremental; read_backup_type accepts exactly these two
// spellings back.
const char* backup_type_name(BackupType type) { return type == BackupType::Full ? "Full" : "Incremental"; }

// Accepts the plain string form or an object with one key whose value is null, so "Full" and
// {"Full": null} both give Full, while {"Full": 1} or a number is refused. Names are compared
// case-sensitively.
std::expected<BackupType, std::string> read_backup_type(const json& value) {
  const std::string* text = nullptr;
  if (value.is_string()) {
    text = &value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    text = &value.begin().key();  // the enumeration may also come as {"Full": null}
  } else {
    return std::unexpected(std::string("field `backup_type`: expected a string"));
  }
  if (*text == "Full") return BackupType::Full;
  if (*text == "Incremental") return BackupType::Incremental;
  return std::unexpected("unknown variant `" + *text + "`, expected `Full` or `Incremental`");
}

std::expected<BackupHeader, std::string> read_header(const json& value) {
  auto reader = util::RecordReader::open(value,
                                         {"version", "created_at", "database_name", "table_count", "total_records",
                                          "backup_type", "compressed", "parent_backup"},
                                         "BackupHeader");
  if (!reader) return std::unexpected(reader.error());
  BackupHeader header;
  auto version = reader->u64("version");
  if (!version) return std::unexpected(version.error());
  // version is read as a u64 and then narrowed; 4294967296 is refused here instead of wrapping to
  // 0.
  if (*version > UINT32_MAX) {
    return std::unexpected("field `version`: invalid value: integer `" + std::to_string(*version) + "`, expected u32");
  }
  header.version = static_cast<uint32_t>(*version);
  auto created_at = reader->text("created_at");
  if (!created_at) return std::unexpected(created_at.error());
  header.created_at = std::move(*created_at);
  auto database_name = reader->text("database_name");
  if (!database_name) return std::unexpected(database_name.error());
  header.database_name = std::move(*database_name);
  auto table_count = reader->u64("table_count");
  if (!table_count) return std::unexpected(table_count.error());
  header.table_count = *table_count;
  auto total_records = reader->u64("total_records");
  if (!total_records) return std::unexpected(total_records.error());
  header.total_records = *total_records;
  auto backup_type_value = reader->require("backup_type");
  if (!backup_type_value) return std::unexpected(backup_type_value.error());
  auto backup_type = read_backup_type(backup_type_value->get());
  if (!backup_type) return std::unexpected(backup_type.error());
  header.backup_type = *backup_type;
  auto compressed = reader->boolean("compressed");
  if (!compressed) return std::unexpected(compressed.error());
  header.compressed = *compressed;
  // An absent key and an explicit null both leave parent_backup empty; any other non-string value
  // is refused.
  if (const json* parent = reader->find("parent_backup"); parent != nullptr && !parent->is_null()) {
    if (!parent->is_string()) return std::unexpected(std::string("field `parent_backup`: expected a string"));
    header.parent_backup = parent->get<std::string>();
  }
  return header;
}

// Takes the table by non-const reference because its records are moved into the result instead of
// copied; the name and the records array are validated before anything is moved.
std::expected<TableBackup, std::string> read_table(json& value) {
  auto reader = util::RecordReader::open(value, {"name", "records"}, "TableBackup");
  if (!reader) return std::unexpected(reader.error());
  auto name = reader->text("name");
  if (!name) return std::unexpected(name.error());
  auto records = reader->require("records");
  if (!records) return std::unexpected(records.error());
  if (!records->get().is_array()) return std::unexpected(std::string("field `records`: expected a sequence"));
  TableBackup table{std::move(*name), {}};
  json& owned = util::owned_field(value, "records", 1);
  table.records.reserve(owned.size());
  for (json& record : owned) table.records.push_back(std::move(record));
  return table;
}

}  // namespace

std::string backup_timestamp(int64_t unix_nanos) {
  // Splits into seconds and a non-negative nanosecond part: C++ division truncates toward zero, so
  // -1 first gives 0 and -1, and the fix-up below turns that into -1 seconds and 999999999
  // nanoseconds.
  int64_t seconds = unix_nanos / 1'000'000'000;
  int64_t nanos = unix_nanos % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  std::string out = util::format_utc(seconds, "%Y-%m-%dT%H:%M:%S");
  if (nanos != 0) {
    std::string digits = std::to_string(nanos);
    // Left-pads to nine digits so the fraction keeps its place value: 5000000 becomes 005000000,
    // then ends in six zeros and is cut to 005.
    digits.insert(0, 9 - digits.size(), '0');
    // The fewest of 3, 6 or 9 digits that show the value exactly.
    if (digits.ends_with("000000")) {
      digits.resize(3);
    } else if (digits.ends_with("000")) {
      digits.resize(6);
    }
    out += '.';
    out += digits;
  }
  out += "+00:00";
  return out;
}

DatabaseBackup DatabaseBackup::make(std::string database_name, std::vector<TableBackup> tables) {
  DatabaseBackup backup;
  // Only created_at, the name and the two counts are set; version, type, compressed and parent
  // keep BackupHeader's defaults.
  backup.header.created_at = backup_timestamp(util::unix_nanos());
  backup.header.database_name = std::move(database_name);
  // Counts are taken before tables is moved into the backup at the end; total_records sums every
  // table's record count.
  backup.header.table_count = tables.size();
  for (const TableBackup& table : tables) backup.header.total_records += table.records.size();
  backup.tables = std::move(tables);
  return backup;
}

// Any exception thrown while building the text becomes the error text instead of propagating to
// the caller.
std::expected<std::string, std::string> DatabaseBackup::serialize_json() const {
  // Written piece by piece so the records are not copied into one more document.
  try {
    // ordered_json keeps insertion order, so the header keys come out in this order.
    nlohmann::ordered_json head;
    head["version"] = header.version;
    head["created_at"] = header.created_at;
    head["database_name"] = header.database_name;
    head["table_count"] = header.table_count;
    head["total_records"] = header.total_records;
    head["backup_type"] = backup_type_name(header.backup_type);
    head["compressed"] = header.compressed;
    // The key is always written, as null when there is no parent, which read_header accepts as no
    // parent.
    head["parent_backup"] = header.parent_backup ? nlohmann::ordered_json(*header.parent_backup) : nullptr;
    std::string out = "{\"header\":";
    util::append_json(out, head);
    out += ",\"tables\":[";
    for (size_t t = 0; t < tables.size(); ++t) {
      // Commas go before every element but the first, so an empty table list gives "tables":[] and
      // an empty table gives "records":[].
      if (t > 0) out += ',';
      out += "{\"name\":";
      util::append_json_string(out, tables[t].name);
      out += ",\"records\":[";
      for (size_t r = 0; r < tables[t].records.size(); ++r) {
        if (r > 0) out += ',';
        util::append_json(out, tables[t].records[r]);
      }
      out += "]}";
    }
    out += "]}";
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<DatabaseBackup, std::string> DatabaseBackup::deserialize_json(std::string_view bytes) {
  // Duplicate keys anywhere in the text make the parse fail, so a field cannot be given twice with
  // different values.
  auto parsed = util::parse_json(bytes, {.reject_duplicate_keys = true});
  if (!parsed) return std::unexpected(parsed.error());
  json& document = *parsed;
  auto reader = util::RecordReader::open(document, {"header", "tables"}, "DatabaseBackup");
  if (!reader) return std::unexpected(reader.error());
  auto header_value = reader->require("header");
  if (!header_value) return std::unexpected(header_value.error());
  auto header = read_header(header_value->get());
  if (!header) return std::unexpected(header.error());
  auto tables_value = reader->require("tables");
  if (!tables_value) return std::unexpected(tables_value.error());
  if (!tables_value->get().is_array()) return std::unexpected(std::string("field `tables`: expected a sequence"));

  DatabaseBackup backup;
  backup.header = std::move(*header);
  json& tables = util::owned_field(document, "tables", 1);
  backup.tables.reserve(tables.size());
  // The first table that fails aborts the whole load; no partial backup is returned.
  for (json& table_value : tables) {
    auto table = read_table(table_value);
    if (!table) return std::unexpected(table.error());
    backup.tables.push_back(std::move(*table));
  }
  return backup;
}

std::expected<void, std::string> DatabaseBackup::save(const std::string& path, bool compress,
                                                      const std::string& source_database) const {
  // The target is checked before serializing, so a refused path costs no work; as CopyKind::Other,
  // an existing database file at the path is refused, not replaced.
  CopyTarget target(path, source_database, CopyKind::Other);
  if (auto allowed = target.check(); !allowed) return std::unexpected("Failed to write backup file: " + allowed.error());
  auto text = serialize_json();
  if (!text) return std::unexpected("Failed to serialize backup: " + text.error());
  if (compress) {
    // The compressed frame replaces the text, so only one of the two buffers is written.
    auto packed = util::zstd_compress(*text, kBackupZstdLevel);
    if (!packed) return std::unexpected("Failed to compress backup: " + packed.error());
    *text = std::move(*packed);
  }
  // Handing over the same CopyTarget lets the atomic writer judge the target again, through
  // put_in_place, right before the file goes in.
  auto written = util::write_file_atomic(
      path, *text, {.mode = 0600, .durable = true, .regular_target_only = true, .target_check = &target});
  if (!written) return std::unexpected("Failed to write backup file: " + written.error());
  return {};
}

std::expected<DatabaseBackup, std::string> DatabaseBackup::load(const std::string& path, size_t max_text_bytes) {
  auto bytes = util::read_whole_file(path);
  if (!bytes) return std::unexpected("Failed to read backup file: " + bytes.error().message);
  std::string_view text = *bytes;
  // With the default cap of 1 GiB, a frame that would expand beyond it is rejected outright rather
  // than falling back to reading the bytes as JSON.
  auto unpacked = util::zstd_decompress(*bytes, max_text_bytes);
  if (unpacked) {
    text = *unpacked;
  } else if (unpacked.error().kind == util::ZstdErrorKind::OverCap) {
    return std::unexpected("Failed to read backup file: decompressed backup exceeds " +
                           std::to_string(max_text_bytes) + " bytes");
  }
  // Anything else that does not decompress is read as the JSON text itself.
  auto backup = deserialize_json(text);
  if (!backup) return std::unexpected("Failed to parse backup: " + backup.error());
  // Only newer versions are refused: a backup with version 1 is parsed by the same reader and
  // accepted, while 3 fails with "expected 2, got 3".
  if (backup->header.version > kBackupVersion) {
    return std::unexpected("Backup version too new: expected " + std::to_string(kBackupVersion) + ", got " +
                           std::to_string(backup->header.version));
  }
  return backup;
}

}  // namespace norvane::storage
