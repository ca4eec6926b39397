// The RAM snapshot file: a store's tables (rows in insertion order) and id counters in the
// binary encoding, with nothing before or after it (no magic, version or checksum):
//   u64 table count, per table: name, u64 row count, per row: key, value bytes;
//   u64 counter count, per counter: table name, u64 number of the last id handed out.
// An empty store gives 16 zero bytes.
//
// Offers the encoder (straight from a store's rows, sized before it writes), the decoder
// (which trusts no count the input cannot hold), and the file save/load that the C
// interface's snapshot and restore call.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/db_error.h"

namespace norvane::storage {

class RamStore;

struct RamSnapshot {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  std::vector<std::pair<std::string, Rows>> tables;         // in file order
  std::vector<std::pair<std::string, uint64_t>> auto_ids;   // in file order

  // The binary decoder's error text on failure; bytes after the counters fail it with
  // "unexpected {n} bytes after the id counters".
  static std::expected<RamSnapshot, std::string> decode(std::string_view bytes);
};

// The snapshot file bytes of `store`. Cannot fail; the store is not changed.
std::string encode_ram_snapshot(const RamStore& store);

// Writes the snapshot of `store` to `path` (mode 0600 from the first byte, through a
// synced temporary file renamed into place, so the previous file survives any failure),
// then checkpoints the store's log. A `path` the copy check refuses (copy_target.h: the
// database at `database_path`'s own files, any database file, any database's log or
// double-write file or a create's temporary name, one that exists and is no regular file)
// is refused before anything is written: DbError::Io "snapshot refused: {}". Other
// failures: DbError::Io with the writer's message.
DbResult<void> save_snapshot_file(RamStore& store, const std::string& path, const std::string& database_path);
// Reads, decodes and loads the snapshot at `path` into `store`. Failures leave the store
// as it was: DbError::Io for the read, DbError::Corrupted "Snapshot deserialize error: {}".
DbResult<void> load_snapshot_file(RamStore& store, const std::string& path);

}  // namespace norvane::storage
