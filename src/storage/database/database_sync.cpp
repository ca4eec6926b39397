// The sync policy, sync with its checkpoint, the flush before a file backup and the log
// clean-up. The log is only ever emptied after the page file was flushed and synced:
// until then it is the only durable copy of the writes since the last sync. A sync that
// fails, also one that made the pages durable but could not empty the log, returns the
// failure and leaves the database read-only: the pages it should have made durable may be
// lost (a later fsync that succeeds says nothing about them), and a log that could not be
// emptied may have no writer left; what the log holds is kept for the replay at the next
// open.
#include "storage/database/database.h"

namespace norvane::storage {

DbResult<void> Database::flush_pages() {
  if (write_failure_) return std::unexpected(*write_failure_);
  if (file_.dirty_pages() == 0) return {};
  // A flush that fails may have lost pages the log no longer covers after a truncation
  // elsewhere: the handle becomes read-only, as after any failed sync.
  auto fail = [&](DbError error) -> DbResult<void> {
    become_read_only(std::move(error));
    return std::unexpected(*write_failure_);
  };
  // The free set as this flush leaves it, after every other tree write of the flush.
  if (auto stored = store_free_pages(); !stored) return fail(stored.error());
  {
    // Write-ahead: no page may reach the disk before the log records it covers.
    std::lock_guard lock(wal_mutex_);
    if (wal_) {
      if (auto synced = wal_->sync(); !synced) return fail(synced.error().to_db_error());
    }
  }
  // An open that finds page 0 clean and the log empty trusts the file without its copy, so
  // a clean page 0 must never stand beside a half-written flush (nor beside a half-done
  // write-back of its copy): the one flush that clears the mark (the destruction, after a
  // complete sync) writes page 0 alone, and any other flush carries the mark. Every tree
  // write sets it first; this keeps it so for any other caller.
  const bool others = file_.dirty_pages() > (file_.page_is_dirty(0) ? 1u : 0u);
  if (others && header_.shutdown_mark == 0) header_.shutdown_mark = 1;
  // Every flush counts itself in page 0 and gives it a new token: the copy names the state
  // it leads from and the one it leads to. While the in-place step runs, the file must say
  // that it may hold part of a flush: when page 0 on disk is clean, step 1 carries it as it
  // is on disk with the mark set, and the copy can verify only once that is durable.
  auto token = new_flush_token();
  if (!token) return fail(token.error());
  header_.last_flush = flushed_flush_ + 1;
  header_.flush_token = *token;
  if (auto staged = stage_header_page(); !staged) return fail(staged.error());
  std::string interim;
  if (flushed_mark_ == 0) {
    DatabaseHeader on_disk = header_;
    on_disk.root_page = flushed_root_;
    on_disk.page_count = flushed_page_count_;
    on_disk.last_flush = flushed_flush_;
    on_disk.flush_token = flushed_token_;
    on_disk.shutdown_mark = 1;
    interim = on_disk.encode_page();
  }
  auto flushed = file_.flush(std::span(reinterpret_cast<const uint8_t*>(interim.data()), interim.size()),
                             {header_.last_flush, flushed_token_, header_.flush_token});
  if (!flushed) return fail(to_db_error(flushed.error()));
  last_flush_report_ = *flushed;
  flushed_root_ = header_.root_page;
  flushed_page_count_ = header_.page_count;
  flushed_mark_ = header_.shutdown_mark;
  flushed_flush_ = header_.last_flush;
  flushed_token_ = header_.flush_token;
  return {};
}

DbResult<void> Database::flush_and_sync_file() {
  if (write_failure_) return std::unexpected(*write_failure_);
  return flush_pages();
}

DbResult<void> Database::checkpoint_and_truncate_log() {
  std::optional<DbError> failed;
  {
    std::lock_guard lock(wal_mutex_);
    if (!wal_) return {};
    // The checkpoint record only counts should the truncation below fail: left in the log,
    // it makes the next replay skip the records before it, all in the durable pages. A
    // failed append takes its bytes back, or leaves a cut-off frame and no writer, both of
    // which the truncation's reopen replaces; so its failure is dropped and the truncation
    // decides.
    (void)wal_->append(WalEntryView::checkpoint());
    auto truncated = wal_->truncate();
    if (truncated) return {};
    failed = truncated.error().to_db_error();
  }
  // The records left in the log are all in the durable pages, so nothing is lost; but the
  // log may have no writer, and an emptying that may not have reached the disk must not
  // be built on.
  become_read_only(*failed);
  return std::unexpected(*write_failure_);
}

DbResult<void> Database::apply_sync_policy() {
  write_state_.count_write();
  if (sync_mode_ == kSyncEveryWrite) return sync();
  if (sync_mode_ == kSyncBatched) {
    const auto since_sync = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                              write_state_.last_sync())
                                .count();
    if (write_state_.pending_writes() >= sync_max_writes_ || static_cast<uint64_t>(since_sync) >= sync_interval_secs_) {
      return sync();
    }
  }
  if (file_.dirty_bytes() >= dirty_page_cap_) return flush_at_memory_cap();
  return {};
}

DbResult<void> Database::prepare_flush() {
  if (write_failure_) return std::unexpected(*write_failure_);
  if (!wal_) return {};
  if (auto saved = store_engine_rows(); !saved) {
    become_read_only(saved.error());
    return std::unexpected(*write_failure_);
  }
  return {};
}

DbResult<void> Database::flush_at_memory_cap() {
  // The pages must hold the engine rows as they stand at the checkpoint record: the replay
  // takes the table names, counters and unique values of what it passes over from them.
  if (auto prepared = prepare_flush(); !prepared) return prepared;
  if (auto flushed = flush_pages(); !flushed) return flushed;
  std::lock_guard lock(wal_mutex_);
  if (!wal_) return {};
  // The pages are durable now. A replay that went back over the records before this point
  // could only put older values over them, and a hole a power cut leaves among those
  // records would make it stop early with some of them applied. The checkpoint carries
  // the flush it follows: a page file older than that flush cannot take the records after it.
  auto appended = wal_->append(WalEntryView::checkpoint(header_.last_flush));
  if (!appended) {
    // Taken back whole: the log holds every record in order, as a crash right after the
    // flush leaves it, and the replay applies them as it would then. Dropped. A log left
    // without a writer takes no record more: reported (the write that ran this flush
    // stands, and the database turns read-only).
    if (wal_->has_writer()) return {};
    return std::unexpected(appended.error().to_db_error());
  }
  // A checkpoint record that may not be durable, with records appended after it, could
  // leave a hole before them: reported, as any failed sync.
  if (auto synced = wal_->sync(); !synced) return std::unexpected(synced.error().to_db_error());
  return {};
}

DbResult<void> Database::sync() {
  // The engine rows that changed go into the tree unlogged: the log is emptied right after
  // the page file is durable, and until then it still holds what the rows derive from.
  if (auto prepared = prepare_flush(); !prepared) return prepared;
  if (auto synced = flush_and_sync_file(); !synced) return synced;
  if (auto emptied = checkpoint_and_truncate_log(); !emptied) return emptied;
  write_state_.synced(std::chrono::steady_clock::now());
  return {};
}

DbResult<void> Database::flush_for_backup() {
  // A sync: the copy must hold the engine rows as memory has them (a database opened cleanly
  // trusts its counts). With nothing changed it only empties the log.
  return sync();
}

DbResult<void> Database::cleanup_wal() {
  if (!wal_) return {};
  // The log of a database that could not sync is the only copy of its last writes; once it
  // is emptied the pages must hold the engine rows those writes changed, as after a sync.
  if (auto prepared = prepare_flush(); !prepared) return prepared;
  if (auto synced = flush_and_sync_file(); !synced) return synced;
  std::optional<DbError> failed;
  {
    std::lock_guard lock(wal_mutex_);
    auto truncated = wal_->truncate();
    if (truncated) return {};
    failed = DbError::io("cleanup_wal: " + truncated.error().message);
  }
  // As after a sync that could not empty the log: the log may have no writer left.
  become_read_only(*failed);
  return std::unexpected(*failed);
}

}  // namespace norvane::storage
