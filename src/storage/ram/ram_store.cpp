/*
 * Implements the RAM store's record operations over a map of RamTables and per-table id counters.
 * Each write takes the next write number, logs its operation, and reports to the transaction
 * manager. It then changes the table through change_table, so the running estimate follows the
 * table's bytes, updates indexes and unique values, and logs a commit last. Loading a snapshot
 * replaces tables and counters, rebuilds the estimate, then replays the log.
 */
#include "storage/ram/ram_store.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "storage/database/catalogue.h"
#include "storage/ram/ram_snapshot.h"
#include "util/clock.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/platform.h"

namespace norvane::storage {
namespace {

using nlohmann::json;

constexpr uint64_t kAssumedPhysicalMemory = 4ULL * 1024 * 1024 * 1024;

// Builds "{table}:{id}", the key a transaction write is recorded under. For example, table "users"
// and id "users_3" give "users:users_3".
std::string version_key(std::string_view table, std::string_view id) {
  std::string key;
  key.reserve(table.size() + id.size() + 1);
  key.append(table).push_back(':');
  key.append(id);
  return key;
}

// Compact JSON text; nullopt when the writer fails (invalid UTF-8 in a string).
std::optional<std::string> json_text(const json& value) {
  // A writer exception becomes nullopt here, whereas json_text_or_error turns it into
  // DbError::Json. update and remove then log an empty old value instead of failing.
  try {
    return util::to_json_text(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

DbResult<std::string> json_text_or_error(const json& value, size_t expected_size = 0) {
  try {
    std::string text;
    text.reserve(expected_size);
    util::append_json(text, value);
    return text;
  } catch (const std::exception& e) {
    return std::unexpected(DbError::json(e.what()));
  }
}

}  // namespace

RamStore::RamStore(std::string name, uint64_t memory_limit)
    : memory_limit_(memory_limit), name_(std::move(name)), created_ns_(util::monotonic_nanos()) {}

template <class Fn>
auto RamStore::change_table(RamTable& table, Fn&& change) {
  // The estimate includes this table's bytes, so subtracting before and adding after swaps old for
  // new. For example, an estimate of 1000 with a table going from 300 to 350 bytes gives 1050.
  const uint64_t before = table.memory_bytes();
  auto restore_estimate = [&] { estimated_bytes_ = estimated_bytes_ - before + table.memory_bytes(); };
  if constexpr (std::is_void_v<decltype(change())>) {
    change();
    restore_estimate();
  } else {
    auto result = change();
    restore_estimate();
    return result;
  }
}

RamTable& RamStore::create_table_unchecked(std::string_view table) {
  auto [it, inserted] = tables_.try_emplace(std::string(table));
  // An existing table is replaced by an empty one, so its bytes leave the estimate first. Its id
  // counter restarts at 0 either way.
  if (!inserted) {
    estimated_bytes_ -= it->second.memory_bytes();
    it->second = RamTable();
  }
  estimated_bytes_ += it->second.memory_bytes();
  auto_ids_.insert_or_assign(std::string(table), 0);
  return it->second;
}

DbResult<void> RamStore::create_table(std::string_view table) {
  if (tables_.contains(table)) {
    return std::unexpected(DbError::validation("Table '" + std::string(table) + "' already exists"));
  }
  create_table_unchecked(table);
  return {};
}

DbResult<std::string> RamStore::insert(std::string_view table, json&& document) {
  auto table_it = tables_.find(table);
  // A missing table is created before the unique and memory tests, so an insert refused by either
  // still leaves the new empty table.
  RamTable& target = table_it != tables_.end() ? table_it->second : create_table_unchecked(table);

  // Unique values are registered only for declared unique columns: without any
  // constraint the checks and registrations below have nothing to do.
  const bool is_object = document.is_object();
  const bool check_unique = is_object && has_constraints();
  if (check_unique) {
    for (const auto& [column, value] : document.items()) {
      // The unique test runs before an id number is taken, so a violation uses up no number.
      if (auto violation = constraints_.check_unique(table, column, value)) {
        return std::unexpected(DbError::validation(std::move(*violation)));
      }
    }
  }

  auto counter_it = auto_ids_.find(table);
  if (counter_it == auto_ids_.end()) counter_it = auto_ids_.emplace(std::string(table), 0).first;
  // The number is taken before the memory test, which is why an insert refused with DatabaseFull
  // still uses it up. For example, counter 2 for table "users" makes the id "users_3".
  const uint64_t number = ++counter_it->second;
  std::string id;
  id.reserve(table.size() + 21);
  id.append(table).push_back('_');
  id.append(std::to_string(number));

  // The document is ours: it becomes the stored copy. The caller's own "_id" is kept
  // aside for the unique-value registration, which sees the document as given.
  std::optional<json> given_id;
  if (is_object) {
    // The caller's "_id" is moved aside only when it will be registered; the generated id then
    // overwrites it. A non-object document gets no "_id".
    if (auto it = document.find("_id"); check_unique && it != document.end()) given_id = std::move(*it);
    document["_id"] = id;
  }

  // Records of a table tend to have similar sizes: starting from the last one's saves
  // the writer growing the text several times.
  auto text = json_text_or_error(document, last_text_size_ + last_text_size_ / 8);
  if (!text) return std::unexpected(text.error());
  last_text_size_ = text->size();
  // Without a compressor the stored bytes are the text itself.
  std::string framed;
  if (compressor_) framed = std::move(compressor_->compress(*text).bytes);
  // stored refers either to the compressed frame or to the text itself. The log always receives
  // the uncompressed text.
  std::string& stored = compressor_ ? framed : *text;

  // Only the stored value's size is tested here; put also adds the key and per-row overheads to
  // the table's bytes.
  if (memory_limit_ && estimated_bytes_ + stored.size() > *memory_limit_) {
    return std::unexpected(DbError::database_full());
  }

  const uint64_t write = ++write_counter_;
  log_write(WalOp::Insert, write, table, id, *text, std::nullopt);
  // Only an active transaction of this store takes the report (none is ever begun), so
  // the key and value copies are made only for one.
  if (transactions_.active_transaction(write)) (void)transactions_.record_write(write, version_key(table, id), stored);
  // The move comes after the log and the transaction record have used the value. Without a
  // compressor it also empties text, which is not read again.
  change_table(target, [&] { target.put(id, std::move(stored), /*canonical_json=*/true); });

  if (check_unique) {
    for (const auto& [column, value] : document.items()) {
      if (column == "_id") {
        // The document's "_id" now holds the generated id, so the caller's own value is registered
        // instead, or nothing is if there was none.
        if (given_id) constraints_.add_unique_value(table, column, *given_id);
        continue;
      }
      constraints_.add_unique_value(table, column, value);
    }
  }
  indexes_.add_record(table, id, document);
  // This record is written last, so a log that ends before it holds no commit for this write
  // number, and replay_wal skips the write.
  log_write(WalOp::Commit, write, {}, {}, std::nullopt, std::nullopt);
  return id;
}

const RamTable::Row* RamStore::find_row(std::string_view table, std::string_view id) const {
  const RamTable* source = this->table(table);
  if (source == nullptr) return nullptr;
  const RamTable::Row* row = source->get_row(id);
  if (row == nullptr || row->bytes.empty()) return nullptr;
  return row;
}

// The returned view points into either stored or buffer, so the caller must keep buffer alive
// while it uses the result.
std::string_view RamStore::unframe(const std::string& stored, std::string& buffer) const {
  if (!compressor_) return stored;
  // Rows written by update are plain JSON even with a compressor: those do not unframe.
  auto plain = Compressor::decompress(stored);
  if (!plain) return stored;
  buffer = std::move(*plain);
  return buffer;
}

DbResult<std::optional<json>> RamStore::get(std::string_view table, std::string_view id) const {
  const RamTable::Row* row = find_row(table, id);
  if (row == nullptr) return std::optional<json>();
  std::string buffer;
  auto parsed = util::parse_json(unframe(row->bytes, buffer));
  if (!parsed) return std::unexpected(DbError::json(std::move(parsed.error())));
  return std::optional<json>(std::move(*parsed));
}

DbResult<std::optional<std::string>> RamStore::get_text(std::string_view table, std::string_view id) const {
  const RamTable::Row* row = find_row(table, id);
  if (row == nullptr) return std::optional<std::string>();
  std::string buffer;
  const std::string_view text = unframe(row->bytes, buffer);
  // Rows put with the canonical flag are already the writer's output and are copied out as they
  // are. Any other row is parsed and written again, so its text matches get()'s.
  if (row->canonical_json) return std::optional<std::string>(std::string(text));
  auto parsed = util::parse_json(text);
  if (!parsed) return std::unexpected(DbError::json(std::move(parsed.error())));
  auto written = json_text_or_error(*parsed);
  if (!written) return std::unexpected(written.error());
  return std::optional<std::string>(std::move(*written));
}

DbResult<bool> RamStore::update(std::string_view table, std::string_view id, const json& patch) {
  auto old = get(table, id);
  if (!old) return std::unexpected(old.error());
  if (!old->has_value()) return false;
  const json& old_record = **old;
  // This is the pre-update text for the log's old value, or an empty string if the writer fails on
  // it.
  const std::string old_text = json_text(old_record).value_or(std::string());

  json merged = old_record;
  // Top-level patch members replace or add to the record's own. For example, {"a":1,"b":2} patched
  // with {"b":3,"c":4} becomes {"a":1,"b":3,"c":4}. If either side is not an object, the record is
  // rewritten unchanged.
  if (merged.is_object() && patch.is_object()) {
    for (const auto& [member, value] : patch.items()) merged[member] = value;
  }
  auto stored = json_text_or_error(merged);
  if (!stored) return std::unexpected(stored.error());

  const uint64_t write = ++write_counter_;
  log_write(WalOp::Update, write, table, id, *stored, old_text);
  if (transactions_.active_transaction(write)) (void)transactions_.record_write(write, version_key(table, id), *stored);
  if (auto it = tables_.find(table); it != tables_.end()) {
    // The new text is plain JSON even with a compressor attached; unframe falls back to such
    // values when reading.
    change_table(it->second, [&] { it->second.put(id, std::move(*stored), /*canonical_json=*/true); });
  }
  const std::string id_text(id);
  indexes_.remove_record(table, id_text, old_record);
  indexes_.add_record(table, id_text, merged);
  log_write(WalOp::Commit, write, {}, {}, std::nullopt, std::nullopt);
  return true;
}

DbResult<bool> RamStore::remove(std::string_view table, std::string_view id) {
  auto old = get(table, id);
  if (!old) return std::unexpected(old.error());
  std::optional<std::string> old_text;
  // old_text stays nullopt for a missing record, so the delete is then logged without an old
  // value.
  if (old->has_value()) old_text = json_text(**old).value_or(std::string());

  const uint64_t write = ++write_counter_;
  log_write(WalOp::Delete, write, table, id, std::nullopt, old_text);
  if (transactions_.active_transaction(write)) (void)transactions_.record_delete(write, version_key(table, id));

  // Nothing changed the row since it was read above, so that reading serves the index
  // and unique-value clean-up as well.
  if (old->has_value()) {
    const json& record = **old;
    indexes_.remove_record(table, std::string(id), record);
    // Only unique constraints hold registered values. Each one whose column the record has gets
    // that value removed.
    if (record.is_object() && has_constraints()) {
      for (const Constraint* constraint : constraints_.constraints_for_table(table)) {
        if (!constraint->kind.is_unique()) continue;
        if (auto it = record.find(constraint->column); it != record.end()) {
          constraints_.remove_unique_value(table, constraint->column, *it);
        }
      }
    }
  }
  bool removed = false;
  if (auto it = tables_.find(table); it != tables_.end()) {
    // removed comes from the table itself, so a missing table or id gives false while the delete
    // and its commit are still logged.
    removed = change_table(it->second, [&] { return it->second.remove(id); });
  }
  log_write(WalOp::Commit, write, {}, {}, std::nullopt, std::nullopt);
  return removed;
}

DbResult<uint64_t> RamStore::count(std::string_view name) const {
  const RamTable* t = table(name);
  return t == nullptr ? 0 : static_cast<uint64_t>(t->row_count());
}

const RamTable* RamStore::table(std::string_view name) const {
  auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

uint64_t RamStore::uptime_seconds() const {
  // This gives whole seconds, rounded down: for example, 2.9e9 nanoseconds gives 2.
  return static_cast<uint64_t>((util::monotonic_nanos() - created_ns_) / 1'000'000'000);
}

void RamStore::log_write(WalOp op, uint64_t txn_id, std::string_view table, std::string_view key,
                         std::optional<std::string_view> value, std::optional<std::string_view> old_value) {
  // The log is touched only under wal_mutex_. Append errors are ignored, so a failed log write
  // never fails the record write.
  std::lock_guard lock(wal_mutex_);
  if (!wal_) return;
  WalEntryView entry;
  entry.op = op;
  entry.txn_id = txn_id;
  entry.table = table;
  entry.key = key;
  entry.value = value;
  entry.old_value = old_value;
  (void)wal_->append(entry);
}

void RamStore::checkpoint_wal() {
  std::lock_guard lock(wal_mutex_);
  if (wal_) (void)wal_->truncate();
}

std::optional<uint64_t> RamStore::wal_next_lsn() const {
  std::lock_guard lock(wal_mutex_);
  if (!wal_) return std::nullopt;
  return wal_->next_lsn();
}

uint64_t RamStore::replay_wal() {
  std::vector<WalEntry> entries;
  {
    std::lock_guard lock(wal_mutex_);
    if (!wal_) return 0;
    auto read = wal_->read_all();
    if (!read) return 0;
    entries = std::move(*read);
  }
  std::vector<uint64_t> committed;
  std::vector<uint64_t> rolled_back;
  // A write number counts as committed if any Commit entry carries it, and as rolled back if any
  // Rollback entry does. Both lists are sorted for the binary searches below.
  for (const WalEntry& entry : entries) {
    if (entry.op == WalOp::Commit) committed.push_back(entry.txn_id);
    if (entry.op == WalOp::Rollback) rolled_back.push_back(entry.txn_id);
  }
  std::ranges::sort(committed);
  std::ranges::sort(rolled_back);
  uint64_t applied = 0;
  for (WalEntry& entry : entries) {
    if (!std::ranges::binary_search(committed, entry.txn_id) || std::ranges::binary_search(rolled_back, entry.txn_id)) {
      continue;
    }
    RamTable* target = nullptr;
    // Entries with a table name get their table created on demand, and its empty bytes are added
    // to the estimate. Commit entries carry no name and fall to the default case.
    if (!entry.table.empty()) {
      auto it = tables_.find(entry.table);
      if (it == tables_.end()) {
        it = tables_.try_emplace(entry.table).first;
        estimated_bytes_ += it->second.memory_bytes();
      }
      target = &it->second;
    }
    switch (entry.op) {
      case WalOp::Insert:
      case WalOp::Update:
        if (entry.value && target != nullptr) {
          // Replayed values skip the memory test and are put without passing the canonical flag.
          change_table(*target, [&] { target->put(entry.key, std::move(*entry.value)); });
          ++applied;
        }
        if (entry.op == WalOp::Insert && target != nullptr) {
          // Raising the counter past a replayed generated id keeps later inserts from handing that
          // id out again.
          if (auto number = generated_id_number(entry.key)) raise_counter(entry.table, *number);
        }
        break;
      case WalOp::Delete:
        if (target != nullptr) change_table(*target, [&] { target->remove(entry.key); });
        ++applied;
        break;
      default:
        break;
    }
  }
  return applied;
}

void RamStore::raise_counter(std::string_view table, uint64_t number) {
  auto it = auto_ids_.find(table);
  // Counters only rise: a number at or below the current one is ignored, and a missing counter
  // starts at the number itself.
  if (it == auto_ids_.end()) {
    auto_ids_.emplace(std::string(table), number);
  } else if (it->second < number) {
    it->second = number;
  }
}

void RamStore::recompute_estimate() {
  // The estimate is rebuilt from scratch because load_snapshot puts rows directly, not through
  // change_table.
  estimated_bytes_ = kStoreOverhead;
  for (const auto& [name, table] : tables_) estimated_bytes_ += table.memory_bytes();
}

void RamStore::load_snapshot(RamSnapshot snapshot) {
  tables_.clear();
  auto_ids_.clear();
  // File counters go in first, and for a repeated name the last one wins. Row keys can then only
  // raise a counter. For example, a counter of 2 and a row whose key yields number 5 leave it at
  // 5, so the next insert takes 6.
  for (auto& [name, counter] : snapshot.auto_ids) auto_ids_.insert_or_assign(std::move(name), counter);
  for (auto& [name, rows] : snapshot.tables) {
    RamTable table;
    for (auto& [key, value] : rows) {
      // A file this store did not write may hold ids its counter has not reached;
      // handing those out again would overwrite the loaded rows.
      if (auto number = generated_id_number(key)) raise_counter(name, *number);
      table.put(key, std::move(value));
    }
    tables_.insert_or_assign(std::move(name), std::move(table));
  }
  // The estimate is rebuilt before the log replay, whose changes then adjust it through
  // change_table.
  recompute_estimate();
  (void)replay_wal();
}

uint64_t total_physical_memory() {
  const unsigned long long bytes = util::physical_memory_bytes();
  // A report of 0 bytes is taken as unknown and gives the 4 GiB assumption.
  return bytes == 0 ? kAssumedPhysicalMemory : static_cast<uint64_t>(bytes);
}

}  // namespace norvane::storage
