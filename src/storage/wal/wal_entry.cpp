#include "storage/wal/wal_entry.h"

#include <utility>

#include "util/binary_codec.h"
#include "util/crc32.h"

namespace norvane::storage {
namespace {

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

uint32_t crc_of_u64(uint64_t v, uint32_t crc) {
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(v >> (8 * i));
  return util::crc32(le, crc);
}

size_t optional_size(const std::optional<std::string_view>& v) { return v ? 9 + v->size() : 1; }

void put_optional(util::BinaryWriter& w, const std::optional<std::string_view>& v) {
  w.u8(v ? 1 : 0);
  if (v) w.text(*v);
}

std::optional<std::string_view> view_of(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

}  // namespace

uint32_t wal_checksum(const WalEntryView& entry) {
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
  return 40 + entry.table.size() + entry.key.size() + optional_size(entry.value) +
         optional_size(entry.old_value);
}

void encode_wal_entry(const WalEntryView& entry, uint32_t checksum, std::string& out) {
  util::BinaryWriter w(out);
  w.u64(entry.lsn);
  w.variant(static_cast<uint32_t>(entry.op));
  w.u64(entry.txn_id);
  w.text(entry.table);
  w.text(entry.key);
  put_optional(w, entry.value);
  put_optional(w, entry.old_value);
  w.u32(checksum);
}

WalEntry WalEntry::make(uint64_t lsn, WalOp op, uint64_t txn_id, std::string table, std::string key,
                        std::optional<std::string> value, std::optional<std::string> old_value) {
  WalEntry e{.lsn = lsn,
             .op = op,
             .txn_id = txn_id,
             .table = std::move(table),
             .key = std::move(key),
             .value = std::move(value),
             .old_value = std::move(old_value),
             .checksum = 0};
  e.checksum = e.compute_checksum();
  return e;
}

WalEntryView WalEntry::view() const {
  return WalEntryView{.lsn = lsn,
                      .op = op,
                      .txn_id = txn_id,
                      .table = table,
                      .key = key,
                      .value = view_of(value),
                      .old_value = view_of(old_value)};
}

std::string WalEntry::encode() const {
  const WalEntryView v = view();
  std::string out;
  out.reserve(wal_encoded_size(v));
  encode_wal_entry(v, checksum, out);
  return out;
}

std::expected<WalEntry, std::string> WalEntry::decode(std::span<const uint8_t> bytes) {
  util::BinaryReader r(bytes);
  WalEntry e;
  auto lsn = r.u64();
  if (!lsn) return std::unexpected(lsn.error());
  auto op = r.variant(kWalOpCount, "variant index 0 <= i < 6");
  if (!op) return std::unexpected(op.error());
  auto txn = r.u64();
  if (!txn) return std::unexpected(txn.error());
  auto table = r.text();
  if (!table) return std::unexpected(table.error());
  auto key = r.text();
  if (!key) return std::unexpected(key.error());
  auto value = r.optional_bytes();
  if (!value) return std::unexpected(value.error());
  auto old_value = r.optional_bytes();
  if (!old_value) return std::unexpected(old_value.error());
  auto checksum = r.u32();
  if (!checksum) return std::unexpected(checksum.error());
  e.lsn = *lsn;
  e.op = static_cast<WalOp>(*op);
  e.txn_id = *txn;
  e.table = std::move(*table);
  e.key = std::move(*key);
  e.value = std::move(*value);
  e.old_value = std::move(*old_value);
  e.checksum = *checksum;
  return e;
}

std::expected<WalEntry, std::string> WalEntry::decode(std::string_view bytes) {
  return decode(as_bytes(bytes));
}

}  // namespace norvane::storage
