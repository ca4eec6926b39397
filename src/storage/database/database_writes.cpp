// How every write call reaches the file: checked, room reserved, logged ahead in one
// append (several records as one transaction), then applied to the tree; taken back whole
// when a step after the append fails. And the read-only state a failed sync leaves behind.
#include <algorithm>

#include "storage/btree/page_codec.h"
#include "storage/btree/tree_pages.h"
#include "storage/database/database.h"
#include "storage/database/file_set.h"
#include "storage/database/record_key.h"
#include "util/assert.h"
#include "util/events.h"

namespace norvane::storage {

namespace {

// Tree depth assumed when the tree has not reported its own yet (right after an open).
constexpr uint64_t kAssumedDepth = 4;
// Room reserved beyond what one call needs, so most calls find it already allocated.
constexpr uint64_t kMinHeadroomBytes = 64 * 1024;
constexpr uint64_t kMaxHeadroomBytes = 4ull << 20;
// How many tree writes ahead of the one being applied the next leaf is asked for (the tree
// keeps a few more walks than this).
constexpr size_t kWritesAhead = 2;

bool is_catalogue_row(std::string_view id) {
  return id == kTablesRow || id == kAutoIdsRow || id == kRowCountsRow || id == kConstraintsRow;
}

}  // namespace

void Database::WriteSet::add_logged(const WalEntryView& entry, std::string_view tree_value, std::string undo) {
  log.push_back(entry);
  tree.push_back({record_key(entry.table, entry.key), tree_value, std::move(undo)});
}

void Database::WriteSet::add_unlogged(std::string key, std::string_view value, std::string undo) {
  tree.push_back({std::move(key), value, std::move(undo)});
}

DbResult<void> Database::check_writable() const {
  if (write_failure_) return std::unexpected(*write_failure_);
  if (!wal_) {
    return std::unexpected(DbError::io("Database is read-only: its write-ahead log '" + DatabaseFileSet::of(path_).log +
                                       "' could not be opened; reopen the database to write"));
  }
  return {};
}

void Database::become_read_only(const DbError& cause) {
  if (write_failure_) return;
  write_failure_ = DbError::io("Database is read-only after a failed write to disk (" + cause.to_string() +
                               "); it must be reopened to accept writes");
  util::emit_event(util::EventLevel::Warn, kDatabaseEventTarget, write_failure_->message());
}

DbResult<void> Database::reserve_for(const WriteSet& writes) {
  // Room for each tree write and for its undo (a page each, plus any overflow chain) and
  // for splits up the whole tree once, so the writes after the log append find their
  // pages allocated. Should they need more, the growth and the undo below still hold the
  // rule, only without this cushion.
  const uint64_t depth = std::max<uint64_t>(btree_.height(), kAssumedDepth);
  uint64_t pages = depth + 2;
  for (const auto& w : writes.tree) {
    const size_t longest = std::max(w.value.size(), w.undo.size());
    const uint64_t overflow = btree::needs_overflow(w.key.size(), longest) ? btree::overflow_pages_for(longest) : 0;
    pages += 2 * (1 + overflow);
  }
  const uint64_t needed = file_.file_len() + pages * io::kPageSize;
  // Most calls find their room reserved by an earlier one; only a call that runs past it
  // asks the file system again, and then for a cushion beyond its need.
  if (needed <= file_.reserved_len()) return {};
  const uint64_t headroom = std::clamp(file_.file_len() / 64, kMinHeadroomBytes, kMaxHeadroomBytes);
  if (file_.reserve(needed + headroom)) return {};
  // Near a full disk the exact need may still fit.
  if (auto reserved = file_.reserve(needed); !reserved) return std::unexpected(to_db_error(reserved.error()));
  return {};
}

DbResult<void> Database::check_and_reserve(const WriteSet& writes) {
  for (const auto& entry : writes.log) {
    if (auto k = check_record_key(entry.table, entry.key); !k) return k;
  }
  for (const auto& w : writes.tree) {
    if (auto v = check_value_size(w.value.size()); !v) return v;
  }
  return reserve_for(writes);
}

DbResult<void> Database::apply_tree_writes(const WriteSet& writes, size_t& applied) {
  for (size_t ahead = 1; ahead < kWritesAhead && ahead < writes.tree.size(); ++ahead) {
    btree_.prepare_insert(file_, writes.tree[ahead].key);
  }
  for (applied = 0; applied < writes.tree.size(); ++applied) {
    const auto& w = writes.tree[applied];
    // The leaves of the writes ahead are most likely cold (postings scatter over the whole
    // tree): they load while this one is applied.
    if (applied + kWritesAhead < writes.tree.size()) btree_.prepare_insert(file_, writes.tree[applied + kWritesAhead].key);
    if (auto done = insert_into_tree(w.key, w.value); !done) return done;
  }
  return write_header_for_tree();
}

void Database::writes_applied(const WriteSet& writes) {
  for (const auto& id : writes.metadata_rows) {
    const std::string key = record_key(kMetadataTable, id);
    for (const auto& w : writes.tree) {
      if (w.key == key) metadata_cache_[id] = std::string(w.value);
    }
  }
  write_state_.rows_changed(writes.changed_rows);
  engine_rows_written(writes.logged_rows);
  // What the next sync must write includes this call.
  NORVANE_ASSERT(write_state_.changed_since_sync());
}

void Database::take_back(const WriteSet& writes, size_t applied, uint64_t log_mark, const WriteState::Snapshot& before,
                         const DbError& cause) {
  // The tree writes newest first, then the log records, so that neither a read nor a replay
  // after a reopen sees any of it: every key ends at the value it had before the call.
  bool undone = true;
  NORVANE_ASSERT(applied <= writes.tree.size());
  for (size_t i = applied; i-- > 0;) {
    const auto& w = writes.tree[i];
    if (!insert_into_tree(w.key, w.undo)) undone = false;
  }
  if (!write_header_for_tree()) undone = false;
  {
    std::lock_guard lock(wal_mutex_);
    if (!wal_->retract_to(log_mark)) undone = false;
    // Taken back whole, the log ends where it ended before the call.
    NORVANE_ASSERT(!undone || wal_->end_offset() == log_mark);
  }
  if (undone) {
    write_state_.restore(before);
  } else {
    become_read_only(cause);
  }
  // A failed write leaves the database as it was, or read-only: never half-written and
  // still writable.
  NORVANE_ASSERT(undone || write_failure_.has_value());
}

DbResult<void> Database::apply_writes(WriteSet& writes) {
  if (auto writable = check_writable(); !writable) return writable;
  if (writes.tree.empty() && writes.log.empty()) {
    write_state_.rows_changed(writes.changed_rows);
    return {};
  }
  if (auto checked = check_and_reserve(writes); !checked) return checked;
  // Each logged record has its tree write, so the undo takes back all it logged.
  NORVANE_ASSERT(writes.log.size() <= writes.tree.size());
  const WriteState::Snapshot state_before = write_state_.snapshot();
  uint64_t log_mark = 0;
  {
    std::lock_guard lock(wal_mutex_);
    log_mark = wal_->end_offset();
    if (!writes.log.empty()) {
      // A call that logs several records logs them as one transaction, which a replay
      // applies whole or not at all: a crash that keeps part of the append (it is not
      // forced) leaves no table without its rules, no half-dropped table, no part of a
      // batch.
      auto appended = writes.log.size() == 1 ? wal_->append(writes.log.front()) : wal_->append_group(writes.log);
      if (!appended) return std::unexpected(appended.error().to_db_error());
    }
  }
  size_t applied = 0;
  DbResult<void> outcome = apply_tree_writes(writes, applied);
  if (outcome) {
    writes_applied(writes);
    return {};
  }
  take_back(writes, applied, log_mark, state_before, outcome.error());
  return outcome;
}

DbResult<std::string> Database::stored_metadata_row(std::string_view id) {
  if (auto it = metadata_cache_.find(id); it != metadata_cache_.end()) return it->second;
  auto raw = get_raw(kMetadataTable, id);
  if (!raw) return std::unexpected(raw.error());
  std::string value = raw->value_or(std::string());
  metadata_cache_.emplace(std::string(id), value);
  return value;
}

DbResult<void> Database::stage_engine_rows(WriteSet& writes, EngineRows rows) {
  // A row this call changed counts as unwritten, as does one changed before it.
  EngineRows to_log;
  for (EngineRow row : kEngineRows) {
    if (rows.contains(row) && (write_state_.unwritten_rows().contains(row) || writes.changed_rows.contains(row))) {
      to_log |= row;
    }
  }
  if (rows.contains(EngineRow::Constraints) && constraints_.has_unstored_changes()) to_log |= EngineRow::Constraints;
  auto values = engine_rows_to_write(to_log);
  if (!values) return std::unexpected(values.error());
  for (auto& row : *values) {
    auto before = stored_value_for_undo(kMetadataTable, row.id);
    if (!before) return std::unexpected(before.error());
    WalEntryView entry;
    entry.table = kMetadataTable;
    entry.key = writes.keep(std::move(row.id));
    entry.value = writes.keep(std::move(row.value));
    writes.add_logged(entry, *entry.value, std::move(*before));
    note_metadata_rows(writes, kMetadataTable, entry.key);
  }
  writes.logged_rows |= to_log;
  return {};
}

void Database::engine_rows_written(EngineRows rows) {
  write_state_.rows_written(rows);
  if (rows.contains(EngineRow::Constraints)) constraints_.stored();
  // Like every table written to, the engine's own becomes known, after its rows were encoded
  // (as a plain put of them would have it): the catalogue row is written again at the next
  // flush.
  if (!rows.empty() && catalogue_.tables.emplace(kMetadataTable).second) {
    write_state_.rows_changed(EngineRow::Catalogue);
  }
}

DbResult<void> Database::store_engine_rows() {
  if (auto writable = check_writable(); !writable) return writable;
  EngineRows rows = write_state_.unwritten_rows();
  if (constraints_.has_unstored_changes()) rows |= EngineRow::Constraints;
  if (rows.empty()) return {};
  auto values = engine_rows_to_write(rows);
  if (!values) return std::unexpected(values.error());
  WriteSet room;
  for (const auto& row : *values) room.add_unlogged(record_key(kMetadataTable, row.id), row.value, {});
  // Until the tree holds them all the cached copies say nothing: a failure drops them, and
  // they are read again when needed.
  auto forget = [&](DbError error) -> DbResult<void> {
    for (const auto& row : *values) {
      if (auto it = metadata_cache_.find(row.id); it != metadata_cache_.end()) metadata_cache_.erase(it);
    }
    return std::unexpected(std::move(error));
  };
  if (auto reserved = reserve_for(room); !reserved) return forget(reserved.error());
  for (const auto& w : room.tree) {
    if (auto done = insert_into_tree(w.key, w.value); !done) return forget(done.error());
  }
  if (auto header = write_header_for_tree(); !header) return forget(header.error());
  for (auto& row : *values) {
    if (is_catalogue_row(row.id)) metadata_cache_[row.id] = std::move(row.value);
  }
  engine_rows_written(rows);
  return {};
}

void Database::sync_after_write() {
  if (auto synced = apply_sync_policy(); !synced) become_read_only(synced.error());
  // The policy has had its say, unless the database turned read-only: after every write
  // nothing is left unsynced, and a batch stays below its count.
  const uint64_t pending = write_state_.pending_writes();
  NORVANE_ASSERT(write_failure_ || sync_mode_ != kSyncEveryWrite ||
                 (pending == 0 && !write_state_.changed_since_sync()));
  NORVANE_ASSERT(write_failure_ || sync_mode_ != kSyncBatched || pending == 0 || pending < sync_max_writes_);
}

DbResult<void> Database::write_logged(const WalEntryView& entry, std::string_view tree_value) {
  if (auto writable = check_writable(); !writable) return writable;
  auto before = stored_value_for_undo(entry.table, entry.key);
  if (!before) return std::unexpected(before.error());
  WriteSet writes;
  writes.add_logged(entry, tree_value, std::move(*before));
  note_metadata_rows(writes, entry.table, entry.key);
  return apply_writes(writes);
}

DbResult<std::string> Database::stored_value_for_undo(std::string_view table, std::string_view id) {
  if (table == kMetadataTable && is_catalogue_row(id)) return stored_metadata_row(id);
  auto stored = get_raw(table, id);
  if (!stored) return std::unexpected(stored.error());
  return stored->value_or(std::string());
}

void Database::note_metadata_rows(WriteSet& writes, std::string_view table, std::string_view id) {
  if (table == kMetadataTable && is_catalogue_row(id)) writes.metadata_rows.emplace_back(id);
}

}  // namespace norvane::storage
