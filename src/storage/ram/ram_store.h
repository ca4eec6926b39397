// RamStore: the in-memory engine of a RAM database. Named tables of JSON records kept as
// compact JSON text (or compressed frames when a compressor is attached), per-table id
// counters ("{table}_{n}", counting from 1), an optional memory limit tested by every
// insert against a running estimate of the bytes in use, and a write counter.
//
// It owns a ConstraintManager, IndexManager and TransactionManager of its own; nothing
// declares a constraint, index or transaction in a RAM store, so they stay empty, but
// the record writes report to them in the same order as the disk engine. It also has a
// slot for a write-ahead log and one for a value compressor; both stay empty as the
// system builds a store, so the log steps do nothing.
//
// No lock of its own: calls on one store must not overlap.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/compression/compressor.h"
#include "storage/constraints/constraint_manager.h"
#include "storage/db_error.h"
#include "storage/indexes/index_manager.h"
#include "storage/record_store.h"
#include "storage/ram/ram_table.h"
#include "storage/transaction/transaction_manager.h"
#include "storage/wal/wal.h"

namespace norvane::storage {

struct RamSnapshot;

class RamStore final : public RecordStore {
 public:
  // Estimate of an empty store.
  static constexpr uint64_t kStoreOverhead = 544;

  // A store with the given memory limit (0 is a limit of 0 bytes; callers pass non-zero).
  RamStore(std::string name, uint64_t memory_limit);
  RamStore(const RamStore&) = delete;
  RamStore& operator=(const RamStore&) = delete;

  // Validation "Table '{}' already exists" when the store has the table.
  DbResult<void> create_table(std::string_view table) override;
  // Stores the document under a new id and returns it; an object gets the id as "_id".
  // Creates a missing table. DatabaseFull when the memory limit would be passed (the id
  // number is then used up).
  DbResult<std::string> insert(std::string_view table, nlohmann::json&& document) override;
  DbResult<std::string> insert(std::string_view table, const nlohmann::json& document) {
    return insert(table, nlohmann::json(document));
  }
  // The record, or nullopt for a missing table, key or an empty stored value.
  DbResult<std::optional<nlohmann::json>> get(std::string_view table, std::string_view id) const;
  // The record's compact JSON text (keys sorted), exactly as writing get()'s value would
  // give it; rows this store wrote are handed out without being parsed again.
  DbResult<std::optional<std::string>> get_text(std::string_view table, std::string_view id) const override;
  // Top-level merge of an object patch into an object record; false when there is no record.
  DbResult<bool> update(std::string_view table, std::string_view id, const nlohmann::json& patch) override;
  // True when a row was removed.
  DbResult<bool> remove(std::string_view table, std::string_view id) override;
  // The table's rows; 0 for a table the store does not have. Never fails.
  DbResult<uint64_t> count(std::string_view table) const override;

  // 544 + per table its RamTable::memory_bytes(); kept current by every change.
  uint64_t estimate_memory() const { return estimated_bytes_; }
  std::optional<uint64_t> memory_limit() const { return memory_limit_; }
  // nullopt removes the limit.
  void set_memory_limit(std::optional<uint64_t> limit) { memory_limit_ = limit; }

  // Empties the attached log, if any; errors are dropped. (No log is ever attached.)
  void checkpoint_wal();
  // Applies the committed records of the attached log; 0 without one. Never fails.
  // (No log is ever attached: always 0.)
  uint64_t replay_wal();
  // Appends one record to the attached log, if any; errors are dropped. (No log is ever attached.)
  void log_write(WalOp op, uint64_t txn_id, std::string_view table, std::string_view key,
                 std::optional<std::string_view> value, std::optional<std::string_view> old_value);
  // The attached log's next LSN (read under its mutex), nullopt without a log (always, as built).
  std::optional<uint64_t> wal_next_lsn() const;

  // Replaces the tables and id counters with a snapshot's (rows loaded without the
  // memory test); counters are raised past the numbers of the ids the rows carry.
  void load_snapshot(RamSnapshot snapshot);

  const std::string& name() const { return name_; }
  uint64_t write_counter() const { return write_counter_; }
  // Whole seconds since the store was created (monotonic clock).
  uint64_t uptime_seconds() const;
  const StringMap<RamTable>& tables() const { return tables_; }
  const RamTable* table(std::string_view name) const;
  const StringMap<uint64_t>& auto_ids() const { return auto_ids_; }

 private:
  RamTable& create_table_unchecked(std::string_view table);
  // The stored row of a record, nullptr for a missing table or key or an empty value.
  const RamTable::Row* find_row(std::string_view table, std::string_view id) const;
  // The JSON text of a stored value: unframed when a compressor is attached (values that
  // are no frame are used as they are).
  std::string_view unframe(const std::string& stored, std::string& buffer) const;
  bool has_constraints() const { return !constraints_.constraints().empty(); }
  // Runs `change` on a table and carries its memory delta into the store's estimate.
  template <class Fn>
  auto change_table(RamTable& table, Fn&& change);
  void recompute_estimate();
  void raise_counter(std::string_view table, uint64_t number);

  std::optional<uint64_t> memory_limit_;
  mutable std::mutex wal_mutex_;
  std::optional<Wal> wal_;              // unreachable: nothing attaches a log
  ConstraintManager constraints_;      // unreachable: nothing declares a constraint here
  std::string name_;
  int64_t created_ns_;
  // The table names are the keys of `tables_`: every operation that adds a name adds its table.
  StringMap<RamTable> tables_;
  StringMap<uint64_t> auto_ids_;
  IndexManager indexes_;               // unreachable: nothing declares an index here
  TransactionManager transactions_;    // unreachable: nothing begins a transaction here
  uint64_t write_counter_ = 0;
  std::shared_ptr<Compressor> compressor_;  // unreachable: nothing attaches a compressor
  uint64_t estimated_bytes_ = kStoreOverhead;
  size_t last_text_size_ = 0;
};

// Bytes of physical memory; 4 GiB when the system does not say.
uint64_t total_physical_memory();

}  // namespace norvane::storage
