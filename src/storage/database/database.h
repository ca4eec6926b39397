// Database: the disk engine of one database file, and the record store of its tables. Owns the page file and its B-tree, the
// write-ahead log ("<path>.wal", behind the database's only mutex), the catalogue (table
// names, id counters, row counts), the constraints, the secondary indexes, the
// transaction bookkeeping, the query monitor and the sync policy.
//
// Offers: create and open (with the password rules), the low-level row access every write
// goes through (`put`, `get`, `get_raw`, `scan_table`), the catalogue rows and their
// saves, the table query and record history, replay at open, the sync policy, sync,
// the flush before a file backup and the log clean-up. Destroying a Database syncs it (when
// anything changed since its last sync) and, when the sync succeeded, marks the file as
// closed cleanly. Beside the file it keeps "<path>.dwb", the double-write copy of its last
// flush; an open after an unclean shutdown writes that copy back, so the file holds the
// pages of one flush whole, and refuses a page file older than its log and copy (see
// companions.h). A refused open writes nothing but those two repairs a crash requires:
// the copy written back and a torn log tail cut off (length it added for its replay goes
// back).
//
// Every write call follows one rule. Its log records are appended before the tree changes,
// in one append (several of them as one transaction, which a replay applies whole or not at
// all), after every check that could refuse it and after the page file has room for all
// its tree writes; a failed append fails the call with nothing written. A call that
// fails has changed no record a read or a reopen can see (a generated id number and an
// auto-created table stay taken); a call that succeeds survives a kill. A failed sync
// (also one the sync policy starts after a write, which still succeeds) leaves the
// database read-only: every later write fails, before it logs anything, with an error
// saying it must be reopened. So does a sync that made the pages durable but could not
// empty the log, and a log that was missing and could not be created.
//
// A record write (insert, update, delete, a record restored under its own id) logs only its
// own record; the catalogue (table names, id counters, row counts) and the constraints with
// their registry of unique values change in memory, and their rows in "_sys_metadata" are
// written when they changed, at a sync, a close, a file backup or a memory-cap flush (see
// write_state.h). Making or dropping a table and defining a constraint log those rows too:
// the replay could not tell an empty table, a drop or a rule from the records alone.
//
// The open replays every readable log record behind the last checkpoint record up to the
// first damage after it (the log is the only copy of the writes since the last flush) and
// cuts the log back there, announcing the cut as a warning event; a log that is there but
// cannot be read, or a record that cannot be applied, fails the open. From the rows last
// written and the records replayed it rebuilds the table names, the id counters and the
// registry of unique values, and it recounts the rows; an open after a clean close has
// nothing to replay and trusts the counts the close wrote. An open that replayed records
// ends with a flush that makes all of it durable and leaves a checkpoint record in the log
// (kept: the history still reads it), so that a second crash loses none of what the first
// recovery rebuilt. An open whose recovery cannot store those rows, or make them durable,
// opens read-only, the cause as its write failure.
//
// No engine row grows without bound: the registry of unique values is kept in rows of a
// bounded size (unique_value_rows.h), of which a flush writes those that changed, and a
// write that would take the catalogue or the constraints row past the value limit is
// refused before anything is logged.
//
// One operation at a time: the owner (a handle, or the statement language) serialises
// calls; only the log has a lock, since the history reader and the writers share it.
#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "io/mmap_file.h"
#include "storage/btree/paged_btree.h"
#include "storage/constraints/constraint_manager.h"
#include "storage/database/catalogue.h"
#include "storage/database/database_header.h"
#include "storage/database/write_state.h"
#include "storage/fulltext/stemmer.h"
#include "storage/fulltext/tokenizer.h"
#include "storage/db_error.h"
#include "storage/indexes/index_manager.h"
#include "storage/monitor/query_monitor.h"
#include "storage/record_store.h"
#include "storage/transaction/transaction_manager.h"
#include "storage/wal/wal.h"

namespace norvane::storage {

inline constexpr const char* kDatabaseEventTarget = "norvane_db::storage::database";

// 0 batched (after `sync_max_writes` writes or `sync_interval_secs` seconds), 1 after
// every write, anything else only explicit syncs.
using SyncMode = int64_t;
inline constexpr SyncMode kSyncBatched = 0;
inline constexpr SyncMode kSyncEveryWrite = 1;

// One column rule of `Database::create_table_with_constraints`.
struct ColumnConstraint {
  std::string column;
  ConstraintKind kind;
};

// A full-text hit: a record key ("table:id") and how many query tokens it holds.
struct SearchHit {
  std::string key;
  float score = 0;
};

// One row of a multi-row put.
struct RowWrite {
  std::string_view id;
  std::string_view value;
};

class Database final : public RecordStore {
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  // Creates a new database file at `path` (which must not exist) and returns it open.
  // With a password (at least 8 bytes, UTF-8) the file is protected.
  static DbResult<std::unique_ptr<Database>> create_with_password(const std::string& path,
                                                                  std::optional<std::string_view> password);
  static DbResult<std::unique_ptr<Database>> create(const std::string& path);
  // Opens an existing database file; a protected one needs its password.
  static DbResult<std::unique_ptr<Database>> open_with_password(const std::string& path,
                                                                std::optional<std::string_view> password);
  // Opens without a password: protected files are refused.
  static DbResult<std::unique_ptr<Database>> open(const std::string& path);

  Database(ConstructionKey, std::string path, io::MmapFile file, DatabaseHeader header, std::optional<Wal> wal);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // --- header ---------------------------------------------------------------------
  const DatabaseHeader& header() const { return header_; }
  // Changed in memory; reaches page 0 with the next header rewrite.
  void set_auto_create_tables(bool on) {
    header_.auto_create_tables = on;
    write_state_.something_changed();
  }
  // Writes the in-memory header as page 0 (not flushed: sync does that).
  DbResult<void> write_header();
  // Copies the tree's root page and page count into the header and writes page 0 when
  // either differs (`always`: write it anyway).
  DbResult<void> write_header_for_tree(bool always = false);

  // --- row access -------------------------------------------------------------------
  // Writes one row: log record (Insert), then the tree. Refuses keys and values that
  // cannot be stored before anything is logged.
  DbResult<void> put(std::string_view table, std::string_view id, std::string_view value);
  // Writes several rows of one table with their log records in one log write.
  DbResult<void> put_rows(std::string_view table, std::span<const RowWrite> rows);
  // The record as JSON; nullopt when absent or deleted (empty value).
  DbResult<std::optional<nlohmann::json>> get(std::string_view table, std::string_view id) const;
  // The stored bytes, empty values included.
  DbResult<std::optional<std::string>> get_raw(std::string_view table, std::string_view id) const;
  // The record as compact JSON text, as `get` followed by the writer would give it: the
  // stored bytes themselves when they are already in that form (as insert and update
  // store them), else read and written again. Rows of the engine's own tables always
  // take the reading path.
  DbResult<std::optional<std::string>> get_text(std::string_view table, std::string_view id) const override;
  // Live records of the table as (id, bytes), in byte order of their keys.
  DbResult<std::vector<std::pair<std::string, std::string>>> scan_table(std::string_view table) const;
  // The live records of the table as (id, stored bytes), handed over in key order while
  // the leaves are read, deletion marks left out; the views last for the call only. The
  // visitor returns false to stop. Records nothing in the query monitor.
  using RecordVisitor = std::function<bool(std::string_view id, std::string_view bytes)>;
  DbResult<void> scan_records(std::string_view table, const RecordVisitor& visit) const;
  // Live records of the table (scan_records) without their values.
  DbResult<uint64_t> count_live_records(std::string_view table) const;
  std::vector<std::string> list_tables() const;
  // Compact JSON text of `value`, nullopt when it cannot be written.
  static std::optional<std::string> old_value_json(const nlohmann::json& value);

  // Writes one record under a log record of any op (history tests log updates and deletes
  // this way): `tree_value` is stored under the entry's record key, by the write rule.
  DbResult<void> write_logged(const WalEntryView& entry, std::string_view tree_value);

  // Why the database takes no more writes (a failed sync, no log), or nullopt. Sticky until
  // the database is reopened.
  const std::optional<DbError>& write_failure() const { return write_failure_; }

  // --- tables and records ---------------------------------------------------------------
  DbResult<void> create_table(std::string_view table) override;
  DbResult<void> create_table_with_constraints(std::string_view table, std::vector<ColumnConstraint> columns);
  // Deletes every record of the table (withdrawing their postings), then forgets the name.
  DbResult<void> drop_table(std::string_view table);
  // Stores `record` under the id it names (a logical restore), replacing any record stored
  // there: its unique values, index entries, postings and the table's count follow, and the
  // table's counter is raised past a generated id. No constraint is checked.
  // `text` is the record's compact JSON.
  DbResult<void> restore_record(std::string_view table, std::string_view id, std::string_view text,
                                const nlohmann::json& record);
  // Stores `document` under a new id "{table}_{n}" and returns the id.
  DbResult<std::string> insert(std::string_view table, const nlohmann::json& document);
  DbResult<std::string> insert(std::string_view table, nlohmann::json&& document) override {
    return insert(table, std::as_const(document));
  }
  // Merges the top-level fields of `document` into the stored object; false when absent.
  DbResult<bool> update(std::string_view table, std::string_view id, const nlohmann::json& document) override;
  // Marks the record deleted; false when there was none.
  DbResult<bool> remove(std::string_view table, std::string_view id) override;
  DbResult<uint64_t> count(std::string_view table) const override;

  // --- full-text search ----------------------------------------------------------------
  // Record keys holding the query's tokens, most tokens first. Never fails.
  std::vector<SearchHit> search(std::string_view query) const;
  std::vector<std::string> tokenize(std::string_view text) const;
  fulltext::TokenSet index_text_tokens(const nlohmann::json& record) const;

  // --- catalogue --------------------------------------------------------------------
  const Catalogue& catalogue() const { return catalogue_; }
  // The catalogue for changing by hand (tools, tests): its rows count as changed.
  Catalogue& change_catalogue() {
    write_state_.rows_changed(EngineRow::Catalogue);
    return catalogue_;
  }
  bool has_table(std::string_view table) const { return catalogue_.tables.contains(table); }
  DbResult<void> load_catalogue();
  DbResult<void> load_constraints();
  // Log the catalogue rows / the constraints row now, when they differ from the tree's (as
  // the table and constraint definitions do).
  DbResult<void> save_catalogue();
  DbResult<void> save_constraints();
  DbResult<void> load_indexes();
  DatabaseStats total_records() const;

  // --- queries ----------------------------------------------------------------------
  // Every record of the table as JSON, in key order; records that are not JSON are left out.
  DbResult<std::vector<nlohmann::json>> query(std::string_view table,
                                              std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
  // What a table read made of one record: not JSON (left out, as the table query leaves
  // it out), taken, or the last one wanted.
  enum class ReadStep { NotJson, Take, TakeAndStop, Stop };
  using TableReadVisitor = std::function<ReadStep(std::string_view id, std::string_view bytes)>;
  // The table query for readers that work on the stored bytes: streams the table's
  // records to `visit` and records the same "SELECT * FROM {table}" in the monitor as
  // `query`, counting the records taken.
  DbResult<void> read_table(std::string_view table, const TableReadVisitor& visit);
  // The log records of one record since the last sync, as history entries.
  std::vector<nlohmann::json> get_history(std::string_view table, std::string_view id) const;

  // --- recovery, sync policy, checkpoint -------------------------------------------
  // Replays the log over the tree: every readable record behind the last checkpoint record
  // up to the first damage after it, where the log is then cut (announced as a warning
  // event with the byte, the reason and the records dropped). A write of several records
  // is applied whole or not at all: one the readable part ends inside (before its commit
  // record) is cut off the same way. True when it replayed records. Corrupted when the log
  // cannot be read at all; a record that cannot be applied fails it with an error naming
  // the record (Corrupted when a page is damaged, an I/O error when the file cannot grow,
  // else a WAL error), nothing written.
  DbResult<bool> recover_from_wal();
  // What the open's check of the tree did after an unclean shutdown (nullopt after a clean
  // one): after a crash it rebuilds nothing; a rebuild means damage.
  const std::optional<btree::RepairOutcome>& repair_at_open() const { return repair_at_open_; }
  // The recount: every user table's live records counted anew, in memory (the rows are
  // written with the next flush). An open runs it unless the last session closed cleanly.
  void rebuild_row_counts();
  DbResult<void> apply_sync_policy();
  DbResult<void> sync();
  DbResult<void> flush_for_backup();
  DbResult<void> cleanup_wal();

  SyncMode sync_mode() const { return sync_mode_; }
  void set_sync_mode(SyncMode mode) { sync_mode_ = mode; }
  uint64_t pending_writes() const { return write_state_.pending_writes(); }
  bool dirty() const { return write_state_.dirty(); }
  // Moves the moment of the last sync (the policy's interval is measured from it).
  void set_last_sync(std::chrono::steady_clock::time_point when) { write_state_.set_last_sync(when); }

  // --- owned parts ------------------------------------------------------------------
  const ConstraintManager& constraints() const { return constraints_; }
  // The constraints for changing by hand (tools, tests): their row counts as changed.
  ConstraintManager& change_constraints() {
    write_state_.rows_changed(EngineRow::Constraints);
    return constraints_;
  }
  IndexManager& indexes() { return indexes_; }
  TransactionManager& transactions() { return transactions_; }
  QueryMonitor& monitor() { return monitor_; }
  const QueryMonitor& monitor() const { return monitor_; }
  const btree::PagedBTree& tree() const { return btree_; }
  const io::MmapFile& file() const { return file_; }
  io::MmapFile& file() { return file_; }
  const std::string& path() const { return path_; }
  bool has_wal() const { return wal_.has_value(); }
  bool fast_insert() const { return fast_insert_; }
  bool fts_on_write() const { return fts_on_write_; }

  // A reader of whole tables for the constraint checks.
  TableRowsReader table_rows_reader();

  static constexpr uint64_t kSyncMaxWrites = 1000;
  static constexpr uint64_t kSyncIntervalSecs = 5;
  // Dirty pages held in memory before a write flushes them (keeping the log).
  static constexpr uint64_t kDirtyPageCapBytes = 64ull << 20;

  // Writes the dirty pages to the file in the safe order, the log forced first (without
  // emptying the log). What a sync and a close run.
  DbResult<void> flush_pages();
  // The flush a write runs when the dirty pages reach the memory cap: the engine rows that
  // changed written (unlogged), the pages flushed, then a checkpoint record appended and forced
  // without emptying the log, so that the next replay starts behind it and no older value
  // goes back over the pages (the history still reads every record since the last sync).
  DbResult<void> flush_at_memory_cap();
  void set_dirty_page_cap(uint64_t bytes) { dirty_page_cap_ = bytes; }
  // What the last flush of the page file did (writes, data syncs, the copy's pages).
  const io::MmapFile::FlushReport& last_flush_report() const { return last_flush_report_; }

 private:
  // The writes of one call: log records appended together, then tree writes in order, each
  // with the value that takes it back, and the engine rows the call changed in memory and
  // those it logs. Bytes the views point to live in `owned`.
  struct WriteSet {
    struct TreeWrite {
      std::string key;
      std::string_view value;
      std::string undo;  // the previous value ("" reads as absent)
    };
    std::vector<WalEntryView> log;
    std::vector<TreeWrite> tree;
    std::deque<std::string> owned;
    std::vector<std::string> metadata_rows;  // ids of the engine rows written (their stored values are cached)
    EngineRows changed_rows;                 // in memory, written at the next flush
    EngineRows logged_rows;                  // logged by this call (the tree then holds them)

    std::string_view keep(std::string bytes) { return owned.emplace_back(std::move(bytes)); }
    // A logged write of a record key: the log record and the tree write it describes.
    void add_logged(const WalEntryView& entry, std::string_view tree_value, std::string undo);
    void add_unlogged(std::string key, std::string_view value, std::string undo);
  };
  // Refuses every write once the database is read-only.
  DbResult<void> check_writable() const;
  // The opening of a change to one stored record (update, delete): a table callers may
  // write and a writable database, then the record as stored (nullopt when there is none).
  DbResult<std::optional<nlohmann::json>> record_to_change(std::string_view table, std::string_view id) const;
  // Makes the database read-only for good (until reopened), with `cause` in the message.
  void become_read_only(const DbError& cause);
  // Checks, reserves room, appends the log records, then applies the tree writes and
  // rewrites page 0 when the tree moved, and reports the engine rows the call changed and
  // logged to the write state. A failure after the append undoes the tree writes made and
  // takes the log records back (the write state as it was); if that cannot be done the
  // database turns read-only. Nothing is written when it fails before the append.
  DbResult<void> apply_writes(WriteSet& writes);
  DbResult<void> reserve_for(const WriteSet& writes);
  // Checks, reserves room for, applies (the tree writes made counted in `applied`) and
  // takes back a set of writes: the steps of `apply_writes`.
  DbResult<void> check_and_reserve(const WriteSet& writes);
  DbResult<void> apply_tree_writes(const WriteSet& writes, size_t& applied);
  void writes_applied(const WriteSet& writes);
  void take_back(const WriteSet& writes, size_t applied, uint64_t log_mark, const WriteState::Snapshot& before,
                 const DbError& cause);
  // One engine row as memory holds it: its id in "_sys_metadata" and its bytes ("" clears it).
  struct EngineRowBytes {
    std::string id;
    std::string value;
  };
  // The rows of `rows` the tree may not hold as memory does, in the order they are written:
  // the blocks of the registry of unique values that changed (unique_value_rows.h), the
  // "constraints" row when it changed, then the three catalogue rows. Refused, naming the
  // row, when one would pass the value limit.
  DbResult<std::vector<EngineRowBytes>> engine_rows_to_write(EngineRows rows);
  // Refuses a new table's name when no record could be stored under it (the insert's rule,
  // check_table_name) or when the catalogue rows would pass the value limit with it.
  DbResult<void> check_new_table(std::string_view table) const;
  // Makes `table` known to the catalogue once `check_new_table` allows it (its rows written
  // at the next flush); true when it was not known.
  DbResult<bool> admit_table(std::string_view table);
  // Adds the rows of `rows` that are unwritten to the call's log records.
  DbResult<void> stage_engine_rows(WriteSet& writes, EngineRows rows);
  // Reports `rows` written to the write state.
  void engine_rows_written(EngineRows rows);
  DbResult<std::string> stored_metadata_row(std::string_view id);
  // The value a row holds now, to put back if the write that replaces it fails.
  DbResult<std::string> stored_value_for_undo(std::string_view table, std::string_view id);
  void note_metadata_rows(WriteSet& writes, std::string_view table, std::string_view id);
  void stage_postings(WriteSet& writes, std::string_view table, std::string_view id,
                      const fulltext::TokenSet& withdraw, const fulltext::TokenSet& post);
  // Runs the sync policy after a write that succeeded: a failed sync does not fail the write
  // (it is logged) but leaves the database read-only.
  void sync_after_write();
  // The engine rows that changed, written into the tree unlogged: just before the pages are
  // flushed (until they are durable the log holds what the rows derive from), and at the end
  // of a recovery.
  DbResult<void> store_engine_rows();
  // The checks every flush starts with: a database already read-only fails; with a log, the
  // engine rows that changed go into the tree, and a failure makes it read-only.
  DbResult<void> prepare_flush();
  static DbResult<std::unique_ptr<Database>> open_impl(const std::string& path,
                                                       std::optional<std::string_view> password);
  // The open's steps: the log and the copy read and judged (nothing written), the copy's
  // write-back (true when it wrote), the tree's check, and what is made or attached once
  // every check has passed.
  struct CompanionsAtOpen;
  static DbResult<CompanionsAtOpen> read_companions(const io::MmapFile& file, const DatabaseHeader& header,
                                                    const std::string& path);
  static DbResult<bool> apply_companions(io::MmapFile& file, DatabaseHeader& header, const std::string& path,
                                         const CompanionsAtOpen& companions);
  DbResult<void> check_tree_at_open(bool unclean);
  DbResult<void> finish_open(std::optional<io::DoubleWriteFile> copy, const std::optional<std::string>& copy_error);
  // Puts page 0 as the header now stands into the cache (for the flush that writes it).
  DbResult<void> stage_header_page();
  static std::optional<Wal> open_wal(const std::string& path);
  DbResult<void> insert_into_tree(std::string_view key, std::string_view value,
                                  btree::PageSource source = btree::PageSource::FreedFirst);
  // The tree's free set, kept in rows of "_sys_metadata" (free_page_rows.h): the blocks
  // that changed written by every flush, after every other write of it; read back at open.
  DbResult<void> store_free_pages();
  DbResult<void> load_free_pages();
  DbResult<void> mark_unclean_shutdown();
  DbResult<void> flush_and_sync_file();
  // Appends a checkpoint record and empties the log, once the pages are durable. A log that
  // cannot be emptied fails it and leaves the database read-only.
  DbResult<void> checkpoint_and_truncate_log();
  void apply_index_definitions(const std::optional<std::string>& definitions);
  void record_put(std::string_view table, std::chrono::steady_clock::duration elapsed, uint64_t rows);
  // Postings are derived from the records and never logged: these write them straight
  // into the tree (a key past the key limit is skipped), then page 0 if the tree grew.
  DbResult<void> write_postings(std::string_view table, std::string_view id, const fulltext::TokenSet& withdraw,
                                const fulltext::TokenSet& post);
  // Whether the replay applies a record (its transaction committed, or none).
  using ReplayFilter = std::function<bool(const WalEntry&)>;
  // After a replay: the postings of each replayed record made to match the record as it
  // now stands, withdrawing the tokens of every version the log or the tree showed.
  DbResult<void> reconcile_postings_after_replay(const std::vector<WalEntry>& entries, const ReplayFilter& applies,
                                                 const std::map<std::string, std::optional<std::string>>& before);
  // The replay's passes over the records a replay plan takes: tree, postings, catalogue,
  // counters and counts. Fails, naming the record, when one cannot be applied.
  DbResult<void> apply_replay(const std::vector<WalEntry>& entries);
  // The stored value (or none) of every user record the replay writes, before it writes any.
  DbResult<std::map<std::string, std::optional<std::string>>> records_before_replay(
      const std::vector<WalEntry>& entries, const ReplayFilter& applies);
  // Brings the tree up to date with every logged write the replay applies.
  DbResult<void> apply_logged_writes(const std::vector<WalEntry>& entries, const ReplayFilter& applies);
  // The catalogue and the constraints as the replayed tree holds them, with what the log
  // added after their last replayed rows.
  void reload_catalogue_after_replay(const std::vector<WalEntry>& entries, const ReplayFilter& applies);
  // The end of an open that replayed or found an unclean shutdown: the rows recounted and
  // the engine rows written into the tree, unlogged (on a database that takes writes); after
  // a replay (`replayed`), made durable by a flush that keeps the log and leaves a forced
  // checkpoint record in it, as at the memory cap. Rows that cannot be stored, or a flush
  // that fails, leave the database read-only, with the cause as its write failure.
  void finish_recovery(bool replayed);
  // The error of a replay that fails: `text` followed by its cause. A damaged page is damage
  // to the file (Corrupted), anything else a log error.
  static DbError replay_failure(std::string text, const DbError& cause);

  std::string path_;
  mutable std::mutex wal_mutex_;
  std::optional<Wal> wal_;
  SyncMode sync_mode_ = kSyncBatched;
  uint64_t sync_max_writes_ = kSyncMaxWrites;
  uint64_t sync_interval_secs_ = kSyncIntervalSecs;
  ConstraintManager constraints_;
  WriteState write_state_;
  QueryMonitor monitor_{QueryMonitor::kDefaultSlowThresholdMs};
  DatabaseHeader header_;
  Catalogue catalogue_;
  TransactionManager transactions_;
  IndexManager indexes_;
  io::MmapFile file_;
  btree::PagedBTree btree_;
  bool fast_insert_ = false;
  bool fts_on_write_ = false;
  uint64_t dirty_page_cap_ = kDirtyPageCapBytes;
  // Page 0 as the file holds it since the last flush: the root, page count and mark a
  // power cut would leave.
  uint32_t flushed_root_ = 0;
  uint64_t flushed_page_count_ = 0;
  uint32_t flushed_mark_ = 0;
  uint64_t flushed_flush_ = 0;
  uint64_t flushed_token_ = 0;
  // The page file's length when the open found it (a refused open leaves it so).
  uint64_t length_at_open_ = 0;
  io::MmapFile::FlushReport last_flush_report_;
  std::optional<btree::RepairOutcome> repair_at_open_;
  // The log as the open read it (before anything was written), for the replay to use.
  std::optional<WalContents> log_read_at_open_;
  mutable fulltext::Stemmer stemmer_;
  // False while an open is still building the database: a failed open writes nothing.
  bool ready_ = false;
  std::optional<DbError> write_failure_;
  // The catalogue and constraints rows as stored, so a failed write can put them back
  // without reading.
  std::map<std::string, std::string, std::less<>> metadata_cache_;
  // The blocks of the free set with a row that lists pages.
  std::set<uint32_t> stored_free_blocks_;
};

}  // namespace norvane::storage
