// TransactionManager: the transaction bookkeeping of one engine. Hands out transaction ids
// (counting from 1), keeps the active and the committed transactions, and keeps per-record
// version lists of values written under an active transaction. Pure bookkeeping: no record
// operation reads it and commit/abort change no stored record. Nothing is persisted.
//
// Thread-safe: each of its five parts sits behind its own reader-writer lock, always taken
// in one fixed order (next id, active, finished, next version, versions).
#pragma once
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/db_error.h"

namespace norvane::storage {

enum class TxnState : uint8_t { Active = 0, Committed = 1 };

struct Transaction {
  uint64_t id = 0;
  uint64_t start_time_us = 0;                  // microseconds since the Unix epoch
  std::optional<uint64_t> commit_time_us;      // absent while active
  TxnState state = TxnState::Active;
  uint8_t isolation = 0;                       // stored, never consulted

  bool operator==(const Transaction&) const = default;
};

struct TxnVersion {
  std::string value;
  uint64_t created_by = 0;
  uint64_t version = 0;
  std::optional<uint64_t> deleted_by;

  bool operator==(const TxnVersion&) const = default;
};

class TransactionManager {
 public:
  TransactionManager() = default;
  TransactionManager(const TransactionManager&) = delete;
  TransactionManager& operator=(const TransactionManager&) = delete;

  // Registers a new active transaction and returns a copy of it.
  DbResult<Transaction> begin(uint8_t isolation);
  // Moves an active transaction to the committed ones; Validation "Transaction not found"
  // when `id` is not active.
  DbResult<void> commit(uint64_t id);
  // Forgets an active transaction and every version it wrote (its deletion marks stay).
  DbResult<void> abort(uint64_t id);
  // Appends a version of `version_key` ("table:record key") written under `id`;
  // Validation "Transaction not active" when `id` is not active.
  DbResult<void> record_write(uint64_t id, std::string version_key, std::string value);
  // Marks the newest version of `version_key` as deleted by `id`.
  DbResult<void> record_delete(uint64_t id, std::string_view version_key);

  // Read-only views, copies taken under the part's lock.
  std::optional<Transaction> active_transaction(uint64_t id) const;
  std::optional<Transaction> committed_transaction(uint64_t id) const;
  // nullopt when the key has no list at all (an emptied list is an empty vector).
  std::optional<std::vector<TxnVersion>> versions_of(std::string_view version_key) const;

 private:
  mutable std::shared_mutex next_txn_id_lock_;
  uint64_t next_txn_id_ = 1;
  mutable std::shared_mutex next_version_lock_;
  uint64_t next_version_ = 1;
  mutable std::shared_mutex active_lock_;
  std::unordered_map<uint64_t, Transaction> active_;
  mutable std::shared_mutex finished_lock_;
  std::unordered_map<uint64_t, Transaction> finished_;
  mutable std::shared_mutex versions_lock_;
  std::unordered_map<std::string, std::vector<TxnVersion>> versions_;
};

}  // namespace norvane::storage
