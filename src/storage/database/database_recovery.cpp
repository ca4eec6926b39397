// Replay of the write-ahead log at open and the recount of rows that follows it. The
// catalogue and the registry of unique values are rebuilt from the rows the tree holds
// after the replay (the last ones flushed, or logged by a table or constraint definition
// behind the checkpoint) and the records logged after those rows: a record write logs no
// row, so its table name, its id number and the unique values it registered or released
// come from the record itself (its new and old values).
#include <map>
#include <unordered_set>

#include "storage/database/database.h"
#include "storage/database/record_key.h"
#include "storage/wal/wal_replay_plan.h"
#include "util/events.h"
#include "util/json_reader.h"

namespace norvane::storage {

namespace {

bool is_user_record(const WalEntry& e) { return !e.table.empty() && !is_engine_table(e.table); }

bool is_metadata_row(const WalEntry& e, std::string_view id) {
  return e.op == WalOp::Insert && e.table == kMetadataTable && e.key == id && e.value.has_value();
}

std::optional<nlohmann::json> parse_object(const std::optional<std::string>& bytes) {
  if (!bytes || bytes->empty()) return std::nullopt;
  auto parsed = util::parse_json(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// Names a log record at the head of the error of a replay that cannot apply it.
std::string replay_prefix(const WalEntry& e) {
  const char* op = e.op == WalOp::Insert ? "insert" : e.op == WalOp::Update ? "update" : "delete";
  return "log record LSN " + std::to_string(e.lsn) + " (" + op + " of '" + record_key(e.table, e.key) +
         "') cannot be replayed: ";
}

// The transactions the log shows committed: their records are replayed, with those of no
// transaction (id 0).
std::unordered_set<uint64_t> committed_transactions(const std::vector<WalEntry>& entries) {
  std::unordered_set<uint64_t> committed;
  for (const auto& e : entries) {
    if (e.op == WalOp::Commit) committed.insert(e.txn_id);
  }
  return committed;
}

// No counter of a table the catalogue holds stays below a generated id the log used after
// the last replayed counter row (which holds every id used before it). A dropped table's
// ids raise no counter: made again, it counts from 1.
void raise_id_counters(const std::vector<WalEntry>& entries, Catalogue& catalogue) {
  size_t from = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (is_metadata_row(entries[i], kAutoIdsRow)) from = i + 1;
  }
  for (size_t i = from; i < entries.size(); ++i) {
    const WalEntry& e = entries[i];
    if (e.op != WalOp::Insert || !is_user_record(e) || !catalogue.tables.contains(e.table)) continue;
    if (auto n = generated_id_number(e.key)) {
      uint64_t& counter = catalogue.auto_ids[e.table];
      if (*n > counter) counter = *n;
    }
  }
}

// Provisional counts: the recount that follows the replay replaces them. Names no longer
// in the catalogue (dropped tables) get no count.
void count_replayed_rows(const std::vector<WalEntry>& entries, Catalogue& catalogue) {
  for (const auto& e : entries) {
    if (!is_user_record(e) || !catalogue.tables.contains(e.table)) continue;
    if (e.op == WalOp::Insert && e.value) {
      ++catalogue.row_counts[e.table];
    } else if (e.op == WalOp::Update && e.value) {
      catalogue.row_counts.try_emplace(e.table, 0);
    } else if (e.op == WalOp::Delete) {
      int64_t& count = catalogue.row_counts[e.table];
      if (count > 0) --count;
    }
  }
}

}  // namespace

DbError Database::replay_failure(std::string text, const DbError& cause) {
  // A file that cannot grow (a full disk, a file size limit) is a file error, with its
  // number, as the same failure of a write is: a host tells it from a fault by its code.
  if (cause.kind() == DbErrorKind::Io) return DbError::io_errno(cause.io_errno(), text + cause.message());
  text += cause.to_string();
  // A damaged page is damage to the file, not to the log.
  const bool damaged = cause.kind() == DbErrorKind::PageChecksum || cause.kind() == DbErrorKind::InvalidPageType ||
                       cause.kind() == DbErrorKind::Corrupted;
  return damaged ? DbError::corrupted(std::move(text)) : DbError::wal(std::move(text));
}

DbResult<bool> Database::recover_from_wal() {
  if (!wal_) return false;
  metadata_cache_.clear();  // the replay writes catalogue rows straight into the tree
  // Since the last flush the log is the only copy of the writes: every readable record
  // behind the last checkpoint record and before the first damage after it is applied,
  // whatever the log's recovery mode, and a log that cannot be read at all fails the open
  // rather than serve an older state. Every record is applied or the open fails: the tree
  // changes only in the page cache until a flush, so a failed open writes no page, and the
  // log is cut only once everything before the cut is in the tree.
  std::expected<WalContents, WalError> read;
  if (log_read_at_open_) {
    read = std::move(*log_read_at_open_);  // read once by the open, before anything was written
    log_read_at_open_.reset();
  } else {
    std::lock_guard lock(wal_mutex_);
    read = wal_->read_contents();
  }
  if (!read) return std::unexpected(read.error().unreadable_log(wal_->path()));
  const ReplayPlan plan = plan_replay(std::move(*read), header_.last_flush);
  if (auto replayed = apply_replay(plan.records); !replayed) return std::unexpected(replayed.error());
  if (plan.cut) {
    // Records appended after the damage would never be replayed: the log is cut back to
    // the end of its readable part before anything is appended. The cut is a recovery
    // event, not damage to the database: a hole after the last checkpoint is what a power
    // cut leaves in the unforced tail of the log, and what it drops was written after the
    // last sync. It is announced here, where it happens (the integrity check answers for
    // the pages, the tree, the catalogue and the counts, the same on every handle).
    // So is a write that a crash kept only part of: it goes whole, as if it had not begun.
    const LogCut& cut = *plan.cut;
    util::emit_event(util::EventLevel::Warn, kDatabaseEventTarget,
                     std::string("WAL replay stopped at ") +
                         (cut.damaged ? "a damaged record" : "a write without its commit record") + " after " +
                         std::to_string(plan.records.size()) + " good records (" + cut.what + "); " +
                         std::to_string(plan.dropped) + " readable records from byte " + std::to_string(cut.offset) +
                         " on were cut off");
    {
      std::lock_guard lock(wal_mutex_);
      if (auto done = wal_->cut_to(cut.offset); !done) return std::unexpected(done.error().to_db_error());
    }
  }
  // The rows in the tree are older than what the replay rebuilt: written by the end of
  // the recovery (the log still holds what they derive from).
  if (plan.records.empty()) return false;
  write_state_.rows_changed(EngineRows::all());
  return true;
}

void Database::finish_recovery(bool replayed) {
  rebuild_row_counts();
  // A database that takes no writes (its log or its copy unusable) keeps the rows in
  // memory: there is nowhere to write them until it is reopened. Elsewhere the rows go
  // into the tree.
  if (!check_writable()) return;
  // What a replay rebuilt must be durable before anything is logged after it. A later
  // write that logs engine rows logs only those it changes, and the next replay starts from
  // the last such row it finds: rows this open rebuilt and left in memory or in the page
  // cache (a unique value registered by a replayed record, say) would be lost by a second
  // crash. So the open ends as a flush at the memory cap does: the rows stored, the pages
  // made durable, then a checkpoint record forced into the log, which is kept (the history
  // still reads it). An open that replayed nothing rebuilt only counts, which every open
  // after a crash counts again: its rows wait for the next flush.
  DbResult<void> done = replayed ? flush_at_memory_cap() : store_engine_rows();
  // The data is all there, in the pages and the log: the database opens to be read, and
  // writes nothing (the log keeps what the rows derive from for the next open). A failed
  // flush has made it so already, naming its cause.
  if (done || write_failure_) return;
  write_failure_ = DbError::io("Database is read-only: the open could not store what its recovery rebuilt (" +
                               done.error().to_string() + "); it must be reopened to accept writes");
  util::emit_event(util::EventLevel::Warn, kDatabaseEventTarget, write_failure_->message());
}

DbResult<void> Database::apply_replay(const std::vector<WalEntry>& entries) {
  if (entries.empty()) return {};
  const std::unordered_set<uint64_t> committed = committed_transactions(entries);
  const ReplayFilter applies = [&](const WalEntry& e) { return e.txn_id == 0 || committed.contains(e.txn_id); };
  auto before_replay = records_before_replay(entries, applies);
  if (!before_replay) return std::unexpected(before_replay.error());
  if (auto applied = apply_logged_writes(entries, applies); !applied) return applied;
  if (auto reconciled = reconcile_postings_after_replay(entries, applies, *before_replay); !reconciled) {
    return reconciled;
  }
  reload_catalogue_after_replay(entries, applies);
  raise_id_counters(entries, catalogue_);
  count_replayed_rows(entries, catalogue_);
  return {};
}

DbResult<std::map<std::string, std::optional<std::string>>> Database::records_before_replay(
    const std::vector<WalEntry>& entries, const ReplayFilter& applies) {
  // The records as the crash left them in the tree, for the postings reconciled after the
  // replay.
  std::map<std::string, std::optional<std::string>> before_replay;
  for (const auto& e : entries) {
    if (!is_user_record(e) || !applies(e)) continue;
    const std::string key = record_key(e.table, e.key);
    if (before_replay.contains(key)) continue;
    auto raw = get_raw(e.table, e.key);
    if (!raw) return std::unexpected(replay_failure(replay_prefix(e), raw.error()));
    before_replay.emplace(key, std::move(*raw));
  }
  return before_replay;
}

DbResult<void> Database::apply_logged_writes(const std::vector<WalEntry>& entries, const ReplayFilter& applies) {
  for (const auto& e : entries) {
    if (!applies(e)) continue;
    const bool write = (e.op == WalOp::Insert || e.op == WalOp::Update) && e.value.has_value();
    if (!write && e.op != WalOp::Delete) continue;
    const std::string_view value = write ? std::string_view(*e.value) : std::string_view();
    if (auto done = insert_into_tree(record_key(e.table, e.key), value); !done) {
      return std::unexpected(replay_failure(replay_prefix(e), done.error()));
    }
  }
  return {};
}

void Database::reload_catalogue_after_replay(const std::vector<WalEntry>& entries, const ReplayFilter& applies) {
  // The tree now holds the newest catalogue and constraint rows the log carried, or else
  // the rows of the last flush; the in-memory copies loaded before the replay may be older.
  // Reload them, then add only what the records logged after the last replayed row show
  // (their tables; the unique values they registered and released), so that a table
  // dropped before the crash stays dropped and no unique value is held twice. Id counters
  // are raised by every replayed insert (the counter pass), so none falls below an id the
  // log used.
  size_t tables_from = 0;
  size_t constraints_from = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!applies(entries[i])) continue;
    if (is_metadata_row(entries[i], kTablesRow)) tables_from = i + 1;
    if (is_metadata_row(entries[i], kConstraintsRow)) constraints_from = i + 1;
  }
  const TableSet tables_before = catalogue_.tables;
  if (auto loaded = load_catalogue(); !loaded) {
    util::emit_event(util::EventLevel::Warn, kDatabaseEventTarget,
                     "Catalogue rows in the log do not decode: " + loaded.error().to_string());
    catalogue_.tables = tables_before;
  }
  if (auto loaded = load_constraints(); !loaded) {
    util::emit_event(util::EventLevel::Warn, kDatabaseEventTarget,
                     "Constraint row in the log does not decode: " + loaded.error().to_string());
  }
  for (size_t i = tables_from; i < entries.size(); ++i) {
    if (is_user_record(entries[i])) catalogue_.tables.insert(entries[i].table);
  }
  if (constraints_.constraints().empty()) return;
  for (size_t i = constraints_from; i < entries.size(); ++i) {
    const WalEntry& e = entries[i];
    if (!is_user_record(e) || !applies(e)) continue;
    if (e.op != WalOp::Insert && e.op != WalOp::Update && e.op != WalOp::Delete) continue;
    const auto old_record = parse_object(e.old_value);
    const auto new_record = e.op == WalOp::Delete ? std::nullopt : parse_object(e.value);
    if (old_record) constraints_.release_record(e.table, *old_record);
    if (new_record) constraints_.register_record(e.table, *new_record);
  }
}

void Database::rebuild_row_counts() {
  // A drop whose log records were cut off after its table row but before its count row
  // leaves a count for a table that is gone; it would answer for that table, and be
  // counted on if the name were made again.
  std::erase_if(catalogue_.row_counts, [&](const auto& entry) { return !catalogue_.tables.contains(entry.first); });
  // So does its counter: made again, the table would count on from it.
  std::erase_if(catalogue_.auto_ids, [&](const auto& entry) { return !catalogue_.tables.contains(entry.first); });
  for (const auto& table : catalogue_.tables) {
    if (is_engine_table(table)) continue;
    auto rows = count_live_records(table);
    catalogue_.row_counts[table] = rows ? static_cast<int64_t>(*rows) : 0;
  }
  write_state_.rows_changed(EngineRow::Catalogue);
}

}  // namespace norvane::storage
