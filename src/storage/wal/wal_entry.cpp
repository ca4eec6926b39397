/*
 * Sizes, encodes, checksums and decodes write-ahead log records. The layout is walked once by
 * `walk_wal_record`, with one of three field visitors: `FieldSizes` adds up byte counts,
 * `FieldWriter` writes through `util::BinaryWriter`, and `FieldReader` reads through
 * `util::BinaryReader` and keeps the first error. The checksum is computed separately, over the
 * raw field bytes and not the encoding. `WalEntry::make` sets the checksum when the entry is
 * built, `encode` reserves the exact size before writing, and both `decode` overloads go through
 * `decode_into`.
 */
#include "storage/wal/wal_entry.h"

#include <utility>

#include "util/binary_codec.h"
#include "util/crc32.h"

namespace norvane::storage {
namespace {

// Views the string's bytes in place, without copying, so they can be fed to the CRC.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Stores `v` as 8 little-endian bytes and folds them into `crc`; used for both lsn and txn_id.
uint32_t crc_of_u64(uint64_t v, uint32_t crc) {
  uint8_t le[8];
  util::store_le(le, v);
  return util::crc32(le, crc);
}

// The view borrows from the owned string, so it is valid only while that optional is alive and
// unchanged.
std::optional<std::string_view> view_of(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

// How many bytes each field takes.
struct FieldSizes {
  size_t total = 0;
  template <std::unsigned_integral T>
  bool fixed(T) {
    total += sizeof(T);
    return true;
  }
  // Counts 4 bytes, the u32 variant index, even though `WalOp` itself is one byte wide.
  bool op(WalOp) { return fixed(uint32_t{}); }
  // An 8-byte length, then the bytes: "users" takes 13.
  bool text(std::string_view v) {
    total += 8 + v.size();
    return true;
  }
  // Always 1 tag byte, plus a text when present: for "abc" that is 1 + 8 + 3 = 12. Returns true in
  // both cases.
  bool optional(const std::optional<std::string_view>& v) {
    total += 1;
    return !v || text(*v);
  }
};

struct FieldWriter {
  util::BinaryWriter out;
  template <std::unsigned_integral T>
  bool fixed(T v) {
    // Only two widths reach here: lsn and txn_id (u64) and the checksum (u32).
    if constexpr (sizeof(T) == 8) {
      out.u64(v);
    } else {
      out.u32(v);
    }
    return true;
  }
  bool op(WalOp op) {
    out.variant(static_cast<uint32_t>(op));
    return true;
  }
  bool text(std::string_view v) {
    out.text(v);
    return true;
  }
  bool optional(const std::optional<std::string_view>& v) {
    // Tag 1 means present and 0 means absent; a present value is then written as a text.
    out.u8(v ? 1 : 0);
    return !v || text(*v);
  }
};

// Reads each field in place; `error` holds the binary decoder's text of the first failure.
// Values are byte strings (engine rows hold binary encodings, so they need not be UTF-8);
// the table and key are texts.
struct FieldReader {
  util::BinaryReader in;
  std::string error;

  // On failure only `error` is set and `to` is left unchanged.
  template <typename T>
  bool take(std::expected<T, std::string> got, T& to) {
    if (!got) {
      error = std::move(got.error());
      return false;
    }
    to = std::move(*got);
    return true;
  }
  template <std::unsigned_integral T>
  bool fixed(T& v) {
    if constexpr (sizeof(T) == 8) {
      return take(in.u64(), v);
    } else {
      return take(in.u32(), v);
    }
  }
  bool op(WalOp& op) {
    uint32_t index = 0;
    // `kWalOpCount` bounds the index, and the cast below happens only after a successful read.
    if (!take(in.variant(kWalOpCount, "variant index 0 <= i < 6"), index)) return false;
    op = static_cast<WalOp>(index);
    return true;
  }
  bool text(std::string& v) { return take(in.text(), v); }
  bool optional(std::optional<std::string>& v) { return take(in.optional_bytes(), v); }
};

}  // namespace

uint32_t wal_checksum(const WalEntryView& entry) {
  // Seeded with 0. The order is lsn, op as one byte, txn_id, table, key, then whichever optionals
  // are present.
  uint32_t crc = crc_of_u64(entry.lsn, 0);
  const uint8_t op = static_cast<uint8_t>(entry.op);
  crc = util::crc32({&op, 1}, crc);
  crc = crc_of_u64(entry.txn_id, crc);
  crc = util::crc32(as_bytes(entry.table), crc);
  crc = util::crc32(as_bytes(entry.key), crc);
  if (entry.value) crc = util::crc32(as_bytes(*entry.value), crc);
  if (entry.old_value) crc = util::crc32(as_bytes(*entry.old_value), crc);
  return crc;
}

size_t wal_encoded_size(const WalEntryView& entry) {
  FieldSizes sizes;
  // The checksum's value plays no part; only its 4-byte width is counted.
  const uint32_t checksum = 0;
  walk_wal_record(entry, checksum, sizes);
  return sizes.total;
}

void encode_wal_entry(const WalEntryView& entry, uint32_t checksum, std::string& out) {
  FieldWriter writer{util::BinaryWriter(out)};
  walk_wal_record(entry, checksum, writer);
}

WalEntry WalEntry::make(uint64_t lsn, WalOp op, uint64_t txn_id, std::string table, std::string key,
                        std::optional<std::string> value, std::optional<std::string> old_value) {
  // The checksum starts at 0 and is computed once every field has been moved in.
  WalEntry e{{.lsn = lsn,
               .op = op,
               .txn_id = txn_id,
               .table = std::move(table),
               .key = std::move(key),
               .value = std::move(value),
               .old_value = std::move(old_value)},
             0};
  e.checksum = e.compute_checksum();
  return e;
}

WalEntryView WalEntry::view() const {
  return WalEntryView{{.lsn = lsn,
                       .op = op,
                       .txn_id = txn_id,
                       .table = table,
                       .key = key,
                       .value = view_of(value),
                       .old_value = view_of(old_value)}};
}

std::string WalEntry::encode() const {
  const WalEntryView v = view();
  std::string out;
  // Reserving the exact length means the writes cannot trigger a reallocation.
  out.reserve(wal_encoded_size(v));
  encode_wal_entry(v, checksum, out);
  return out;
}

std::expected<WalEntry, std::string> WalEntry::decode(std::span<const uint8_t> bytes) {
  WalEntry e;
  auto decoded = decode_into({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, e);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return e;
}

std::expected<void, std::string> WalEntry::decode_into(std::string_view bytes, WalEntry& out) {
  FieldReader reader{util::BinaryReader(bytes), {}};
  // The walk reads straight into `out`'s fields and its checksum, so a failure leaves the fields
  // read so far in place.
  if (!walk_wal_record(out, out.checksum, reader)) return std::unexpected(std::move(reader.error));
  return {};
}

std::expected<WalEntry, std::string> WalEntry::decode(std::string_view bytes) {
  // Views the text's bytes and forwards them to the span overload.
  return decode(as_bytes(bytes));
}

}  // namespace norvane::storage
