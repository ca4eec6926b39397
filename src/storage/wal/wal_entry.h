// One record of the write-ahead log: `WalOp`, the owned `WalEntry`, the borrowed
// `WalEntryView` that appends take (so a put never copies its value just to log it),
// the record checksum, and the binary encoding of a record (without its frame).
//
// Encoding, fields in order: lsn u64, op u32 variant index, txn_id u64, table text,
// key text, value optional bytes, old_value optional bytes, checksum u32.
// Checksum: CRC-32 over lsn (8 bytes LE), op (1 byte), txn_id (8 bytes LE), then the raw
// bytes of table, key, value and old_value, without lengths or presence marks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvane::storage {

enum class WalOp : uint8_t {
  Insert = 0,
  Update = 1,
  Delete = 2,
  Commit = 3,
  Rollback = 4,
  Checkpoint = 5,
};

inline constexpr uint32_t kWalOpCount = 6;

// The fields of a log record, with its texts and values held as `Text`: owned by `WalEntry`,
// borrowed by `WalEntryView`.
template <typename Text>
struct WalRecordFields {
  uint64_t lsn = 0;
  WalOp op = WalOp::Insert;
  uint64_t txn_id = 0;
  Text table;
  Text key;
  std::optional<Text> value;      // new record, for insert and update
  std::optional<Text> old_value;  // previous record, for update and delete

  bool operator==(const WalRecordFields&) const = default;
};

// A log record whose texts and values live elsewhere. `lsn` is ignored by appends,
// which assign the next one.
struct WalEntryView : WalRecordFields<std::string_view> {
  // The record a sync writes before it empties the log (`flush` 0), and the one a flush at
  // the memory cap leaves in it, carrying in its transaction id the number of that flush.
  static WalEntryView checkpoint(uint64_t flush = 0) {
    WalEntryView v;
    v.op = WalOp::Checkpoint;
    v.txn_id = flush;
    return v;
  }
  // The record that ends the records of transaction `txn`: a replay applies them only
  // when it reads it.
  static WalEntryView commit(uint64_t txn) {
    WalEntryView v;
    v.op = WalOp::Commit;
    v.txn_id = txn;
    return v;
  }
};

// The record's fields in stored order, each handed to `fields` in its stored form: `fixed`
// for an integer at its own width (lsn, txn_id, the checksum), `op` for the operation's
// u32 variant index, `text` for a u64 length and the bytes, `optional` for a tag byte and,
// when present, a length and the bytes. The one statement of the layout: the encoder, the
// size, the decoder and the log scan's quick test each walk it with their own `fields`.
// The walk stops at the first field `fields` refuses (returns false).
template <typename Record, typename Checksum, typename Fields>
bool walk_wal_record(Record& record, Checksum& checksum, Fields& fields) {
  return fields.fixed(record.lsn) && fields.op(record.op) && fields.fixed(record.txn_id) && fields.text(record.table) &&
         fields.text(record.key) && fields.optional(record.value) && fields.optional(record.old_value) &&
         fields.fixed(checksum);
}

// CRC-32 of the record's fields as described above.
uint32_t wal_checksum(const WalEntryView& entry);
// Exact length of the record's encoding: 40 + table + key, plus 1 per absent optional
// and 9 + its length per present one.
size_t wal_encoded_size(const WalEntryView& entry);
// Appends the encoding of `entry` with `checksum` as its stored checksum.
void encode_wal_entry(const WalEntryView& entry, uint32_t checksum, std::string& out);

struct WalEntry : WalRecordFields<std::string> {
  uint32_t checksum = 0;

  // An entry with its checksum computed. Callers pass LSN 0; an append replaces it.
  static WalEntry make(uint64_t lsn, WalOp op, uint64_t txn_id, std::string table, std::string key,
                       std::optional<std::string> value, std::optional<std::string> old_value);

  WalEntryView view() const;
  uint32_t compute_checksum() const { return wal_checksum(view()); }
  bool checksum_matches() const { return checksum == compute_checksum(); }
  // The encoding with the stored checksum.
  std::string encode() const;
  // Decodes one record from the front of `bytes` (trailing bytes are ignored). The error
  // is the binary decoder's text. Values are byte strings: engine rows hold binary
  // encodings, so they need not be UTF-8.
  static std::expected<WalEntry, std::string> decode(std::span<const uint8_t> bytes);
  static std::expected<WalEntry, std::string> decode(std::string_view bytes);
  // The same into `out`, every field of which it replaces (reusing what it can); on failure
  // `out` holds what was read before the failing field.
  static std::expected<void, std::string> decode_into(std::string_view bytes, WalEntry& out);

  bool operator==(const WalEntry&) const = default;
};

}  // namespace norvane::storage
