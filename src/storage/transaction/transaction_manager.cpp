/*
 * Keeps transaction state in memory under separate reader-writer locks. Ids move from begin into
 * `active_`, and then either to `finished_` on commit or out of the manager on abort. Writes and
 * deletes are only accepted for ids that are still active. Each write goes into a per-key version
 * list. Abort removes the versions created by that transaction. The lookup functions return copies
 * taken while holding the relevant lock.
 */
#include "storage/transaction/transaction_manager.h"

#include <algorithm>
#include <mutex>

#include "util/clock.h"

namespace norvane::storage {
namespace {

// Microseconds since the Unix epoch; a clock reading before the epoch gives 0.
uint64_t now_micros() {
  // `unix_micros` is signed, so a reading before the epoch is clamped to 0 instead of wrapping to
  // a huge unsigned value.
  const int64_t micros = util::unix_micros();
  return micros < 0 ? 0 : static_cast<uint64_t>(micros);
}

DbError not_found() { return DbError::validation("Transaction not found"); }
DbError not_active() { return DbError::validation("Transaction not active"); }

}  // namespace

DbResult<Transaction> TransactionManager::begin(uint8_t isolation) {
  // Holding the id counter until the transaction is in `active` keeps ids entering
  // `active` in increasing order.
  std::unique_lock id_guard(next_txn_id_lock_);
  const uint64_t id = next_txn_id_++;
  Transaction txn{id, now_micros(), std::nullopt, TxnState::Active, isolation};
  {
    std::unique_lock active_guard(active_lock_);
    active_.emplace(id, txn);
  }
  return txn;
}

DbResult<void> TransactionManager::commit(uint64_t id) {
  std::unique_lock active_guard(active_lock_);
  // Extracting the node takes the transaction out of `active_` without copying it. An empty node
  // means the id is unknown or already committed.
  auto node = active_.extract(id);
  if (node.empty()) return std::unexpected(not_found());
  Transaction txn = std::move(node.mapped());
  txn.commit_time_us = now_micros();
  txn.state = TxnState::Committed;
  std::unique_lock finished_guard(finished_lock_);
  // If `finished_` already holds this id, the entry is overwritten.
  finished_.insert_or_assign(id, std::move(txn));
  return {};
}

DbResult<void> TransactionManager::abort(uint64_t id) {
  std::unique_lock active_guard(active_lock_);
  if (active_.erase(id) == 0) return std::unexpected(not_found());
  std::unique_lock versions_guard(versions_lock_);
  // Lists that become empty stay under their key; deletion marks naming `id` stay too.
  for (auto& [key, list] : versions_) {
    // This sweep walks every key's list, so its cost grows with all stored versions.
    std::erase_if(list, [id](const TxnVersion& v) { return v.created_by == id; });
  }
  return {};
}

DbResult<void> TransactionManager::record_write(uint64_t id, std::string version_key, std::string value) {
  // The shared active lock is held through the append. Abort takes that lock exclusively, so a
  // write either lands before abort's sweep (and is removed by it) or is refused.
  std::shared_lock active_guard(active_lock_);
  if (!active_.contains(id)) return std::unexpected(not_active());
  std::unique_lock version_guard(next_version_lock_);
  // Versions are numbered across all keys: a write to "t:a" and then one to "t:b" get 1 and 2.
  const uint64_t version = next_version_++;
  std::unique_lock versions_guard(versions_lock_);
  versions_[std::move(version_key)].push_back(TxnVersion{std::move(value), id, version, std::nullopt});
  return {};
}

DbResult<void> TransactionManager::record_delete(uint64_t id, std::string_view version_key) {
  {
    std::shared_lock active_guard(active_lock_);
    if (!active_.contains(id)) return std::unexpected(not_active());
  }
  std::unique_lock versions_guard(versions_lock_);
  auto it = versions_.find(std::string(version_key));
  // Only the newest version is marked. A missing or empty list changes nothing and still reports
  // success.
  if (it != versions_.end() && !it->second.empty()) it->second.back().deleted_by = id;
  return {};
}

std::optional<Transaction> TransactionManager::active_transaction(uint64_t id) const {
  std::shared_lock guard(active_lock_);
  auto it = active_.find(id);
  if (it == active_.end()) return std::nullopt;
  return it->second;
}

std::optional<Transaction> TransactionManager::committed_transaction(uint64_t id) const {
  std::shared_lock guard(finished_lock_);
  auto it = finished_.find(id);
  if (it == finished_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<TxnVersion>> TransactionManager::versions_of(std::string_view version_key) const {
  std::shared_lock guard(versions_lock_);
  auto it = versions_.find(std::string(version_key));
  if (it == versions_.end()) return std::nullopt;
  return it->second;
}

}  // namespace norvane::storage
