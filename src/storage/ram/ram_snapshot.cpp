/*
 * Converts a RAM store to and from snapshot bytes, and moves those bytes between disk and store.
 * Encoding gathers each table's rows in order, sizes the output, then writes counts and texts in
 * the order decoding reads them. Saving checks the path, writes the file atomically and only then
 * empties the store's log. Loading reads and fully decodes the file before anything in the store
 * is replaced.
 */
#include "storage/ram/ram_snapshot.h"

#include <algorithm>

#include "storage/backup/copy_target.h"
#include "storage/ram/ram_store.h"
#include "util/atomic_file.h"
#include "util/binary_codec.h"

namespace norvane::storage {
namespace {

// Counts from a file never reserve more than about 1 MiB up front: a count is only a
// claim until its entries have been read.
constexpr uint64_t kMaxReservedEntries = 21'845;

// This caps only the up-front reservation. Vectors still grow past it as real entries are read, so
// a large but true count costs regrowth, not failure.
size_t reservation(uint64_t count) { return static_cast<size_t>(std::min(count, kMaxReservedEntries)); }

}  // namespace

std::expected<RamSnapshot, std::string> RamSnapshot::decode(std::string_view bytes) {
  util::BinaryReader reader(bytes);
  RamSnapshot snapshot;
  auto table_count = reader.count();
  // Each reader step hands its error back unchanged, so a truncated or malformed file fails at the
  // first field that cannot be read.
  if (!table_count) return std::unexpected(table_count.error());
  snapshot.tables.reserve(reservation(*table_count));
  for (uint64_t t = 0; t < *table_count; ++t) {
    auto name = reader.text();
    if (!name) return std::unexpected(name.error());
    auto row_count = reader.count();
    if (!row_count) return std::unexpected(row_count.error());
    Rows rows;
    rows.reserve(reservation(*row_count));
    for (uint64_t r = 0; r < *row_count; ++r) {
      auto key = reader.text();
      if (!key) return std::unexpected(key.error());
      auto value = reader.bytes();
      if (!value) return std::unexpected(value.error());
      rows.emplace_back(std::move(*key), std::move(*value));
    }
    snapshot.tables.emplace_back(std::move(*name), std::move(rows));
  }
  auto counter_count = reader.count();
  if (!counter_count) return std::unexpected(counter_count.error());
  snapshot.auto_ids.reserve(reservation(*counter_count));
  for (uint64_t c = 0; c < *counter_count; ++c) {
    auto name = reader.text();
    if (!name) return std::unexpected(name.error());
    auto counter = reader.u64();
    if (!counter) return std::unexpected(counter.error());
    snapshot.auto_ids.emplace_back(std::move(*name), *counter);
  }
  // A snapshot is the whole file: anything after the counters means this is not one (a
  // file of zeros would otherwise read as "no tables" and empty the store).
  if (reader.remaining() != 0) {
    return std::unexpected("unexpected " + std::to_string(reader.remaining()) + " bytes after the id counters");
  }
  return snapshot;
}

std::string encode_ram_snapshot(const RamStore& store) {
  // The rows are gathered once, so the sizing pass and the writing pass see the same rows in the
  // same order.
  std::vector<std::pair<std::string_view, std::vector<RamTable::RowView>>> tables;
  tables.reserve(store.tables().size());
  // This is only an estimate: 16 bytes for the two top-level counts, then for each table, row or
  // counter 16 bytes plus its texts. Reserve only avoids regrowth, so a short guess costs a
  // reallocation and nothing more.
  size_t length = 16;
  for (const auto& [name, table] : store.tables()) {
    auto rows = table.rows_in_order();
    length += 16 + name.size();
    for (const auto& [key, value] : rows) length += 16 + key.size() + value.size();
    tables.emplace_back(name, std::move(rows));
  }
  for (const auto& [name, counter] : store.auto_ids()) length += 16 + name.size();

  std::string out;
  out.reserve(length);
  util::BinaryWriter writer(out);
  writer.count(tables.size());
  for (const auto& [name, rows] : tables) {
    writer.text(name);
    writer.count(rows.size());
    for (const auto& [key, value] : rows) {
      writer.text(key);
      writer.text(value);
    }
  }
  // Counters are written in the map's own iteration order. Decode keeps file order and
  // load_snapshot keys counters by name, so that order has no effect.
  writer.count(store.auto_ids().size());
  for (const auto& [name, counter] : store.auto_ids()) {
    writer.text(name);
    writer.u64(counter);
  }
  return out;
}

DbResult<void> save_snapshot_file(RamStore& store, const std::string& path, const std::string& database_path) {
  // A snapshot never starts with a database header, so no such file is one to replace.
  CopyTarget target(path, database_path, CopyKind::Other);
  if (auto allowed = target.check(); !allowed) return std::unexpected(DbError::io("snapshot refused: " + allowed.error()));
  const std::string bytes = encode_ram_snapshot(store);
  auto written = util::write_file_atomic(
      path, bytes, {.mode = 0600, .durable = true, .regular_target_only = true, .target_check = &target});
  if (!written) return std::unexpected(DbError::io(written.error()));
  // The log is emptied only after a successful write. So whenever the snapshot that would hold the
  // logged changes is not on disk, the log still keeps them.
  store.checkpoint_wal();
  return {};
}

DbResult<void> load_snapshot_file(RamStore& store, const std::string& path) {
  auto bytes = util::read_whole_file(path);
  if (!bytes) return std::unexpected(DbError::io(bytes.error().message));
  // Decoding finishes before the store is touched, which is why a read or decode failure leaves
  // the store as it was.
  auto snapshot = RamSnapshot::decode(*bytes);
  if (!snapshot) return std::unexpected(DbError::corrupted("Snapshot deserialize error: " + snapshot.error()));
  store.load_snapshot(std::move(*snapshot));
  return {};
}

}  // namespace norvane::storage
