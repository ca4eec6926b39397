// Table and record operations: create and drop tables, insert with generated ids, merge
// updates, deletes and counts, with the constraints, indexes, postings and catalogue kept
// in step. Each call is one set of writes (database_writes.cpp): the record, its postings
// and the catalogue and constraint rows it changes, logged together before the tree sees
// them; the in-memory state a failed call changed is put back. The engine's own tables
// ("_sys_") are refused here: their rows are written only through `put`.
#include "storage/database/database.h"
#include "storage/database/record_key.h"
#include "util/events.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace norvane::storage {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

DbResult<void> Database::create_table(std::string_view table) {
  if (auto refused = refuse_engine_table(table, EngineTableChange::Create); !refused) return refused;
  if (auto writable = check_writable(); !writable) return writable;
  catalogue_.tables.emplace(table);
  catalogue_.auto_ids.try_emplace(std::string(table), 0);
  catalogue_dirty_ = true;
  WriteSet writes;
  if (auto staged = stage_metadata(writes); !staged) return staged;
  if (auto applied = apply_writes(writes); !applied) return applied;
  catalogue_dirty_ = constraints_dirty_ = false;
  sync_after_write();
  return {};
}

DbResult<void> Database::create_table_with_constraints(std::string_view table, std::vector<ColumnConstraint> columns) {
  if (auto created = create_table(table); !created) return created;
  // The rules take effect only with their row written: a failed save puts them back.
  const std::string rules_before = constraints_.encode();
  auto restore_rules = [&] {
    if (auto decoded = ConstraintManager::decode(rules_before)) constraints_ = std::move(*decoded);
  };
  for (auto& column : columns) {
    if (column.kind.is_unique()) {
      // Records already in the table must hold distinct values before the rule applies.
      auto existing = query(table);
      if (!existing) {
        restore_rules();
        return std::unexpected(existing.error());
      }
      if (auto refused = constraints_.add_unique_constraint(table, column.column, *existing)) {
        restore_rules();
        return std::unexpected(DbError::validation(*refused));
      }
      constraints_dirty_ = true;
    } else if (column.kind.is_foreign_key()) {
      constraints_.add_foreign_key(table, column.column, column.kind.ref_table, column.kind.ref_column);
      constraints_dirty_ = true;
    }
  }
  WriteSet writes;
  DbResult<void> saved = stage_metadata(writes);
  if (saved) saved = apply_writes(writes);
  if (!saved) {
    restore_rules();
    return saved;
  }
  catalogue_dirty_ = constraints_dirty_ = false;
  return {};
}

DbResult<void> Database::drop_table(std::string_view table) {
  if (auto refused = refuse_engine_table(table, EngineTableChange::Drop); !refused) return refused;
  if (auto writable = check_writable(); !writable) return writable;
  auto rows = scan_table(table);
  if (!rows) return std::unexpected(rows.error());
  // Every record is read and checked before anything is written: the table goes whole or
  // not at all.
  std::vector<nlohmann::json> records;
  records.reserve(rows->size());
  for (const auto& [id, bytes] : *rows) {
    auto parsed = util::parse_json(bytes);
    if (!parsed) return std::unexpected(DbError::json(parsed.error()));
    if (constraints_.has_foreign_keys() && parsed->is_object() && !parsed->empty()) {
      if (auto checked = constraints_.check_delete(table, *parsed, table_rows_reader()); !checked) {
        return std::unexpected(checked.error());
      }
    }
    records.push_back(std::move(*parsed));
  }

  WriteSet writes;
  for (size_t i = 0; i < rows->size(); ++i) {
    const auto& [id, bytes] = (*rows)[i];
    WalEntryView entry;
    entry.op = WalOp::Delete;
    entry.table = table;
    entry.key = id;
    if (auto old_bytes = old_value_json(records[i])) entry.old_value = writes.keep(std::move(*old_bytes));
    writes.add_logged(entry, std::string_view(), bytes);
    stage_postings(writes, table, id, index_text_tokens(records[i]), {});
  }
  std::vector<bool> released(records.size(), false);
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].is_object() && constraints_.release_record(table, records[i])) {
      released[i] = true;
      constraints_dirty_ = true;
    }
  }
  auto take_back_releases = [&] {
    for (size_t i = 0; i < records.size(); ++i) {
      if (released[i]) constraints_.register_record(table, records[i]);
    }
  };
  const bool was_table = catalogue_.tables.contains(table);
  std::optional<uint64_t> counter;
  std::optional<int64_t> rows_counted;
  if (auto it = catalogue_.auto_ids.find(table); it != catalogue_.auto_ids.end()) {
    counter = it->second;
    catalogue_.auto_ids.erase(it);
  }
  if (auto it = catalogue_.row_counts.find(table); it != catalogue_.row_counts.end()) {
    rows_counted = it->second;
    catalogue_.row_counts.erase(it);
  }
  if (auto it = catalogue_.tables.find(table); it != catalogue_.tables.end()) catalogue_.tables.erase(it);
  catalogue_dirty_ = true;

  DbResult<void> done = stage_metadata(writes);
  if (done) done = apply_writes(writes);
  if (!done) {
    take_back_releases();
    if (was_table) catalogue_.tables.emplace(table);
    if (counter) catalogue_.auto_ids[std::string(table)] = *counter;
    if (rows_counted) catalogue_.row_counts[std::string(table)] = *rows_counted;
    return done;
  }
  catalogue_dirty_ = constraints_dirty_ = false;
  for (size_t i = 0; i < rows->size(); ++i) indexes_.remove_record(table, (*rows)[i].first, records[i]);
  sync_after_write();
  return {};
}

DbResult<std::string> Database::insert(std::string_view table, const nlohmann::json& document) {
  if (auto refused = refuse_engine_table(table, EngineTableChange::Write); !refused) {
    return std::unexpected(refused.error());
  }
  const auto started = Clock::now();
  if (auto writable = check_writable(); !writable) return std::unexpected(writable.error());
  if (header_.auto_create_tables && !catalogue_.tables.contains(table)) {
    util::emit_event(util::EventLevel::Debug, kDatabaseEventTarget,
                     "[DEBUG] Auto-created table '" + std::string(table) + "' (triggered by insert operation)");
    if (auto created = create_table(table); !created) {
      return std::unexpected(DbError::validation("Auto-created table '" + std::string(table) +
                                                 "' failed: " + created.error().to_string() +
                                                 ". Call createTable() explicitly for more control."));
    }
  }
  catalogue_.tables.emplace(table);
  if (document.is_object() && !document.empty()) {
    if (auto checked = constraints_.check_insert(table, document, table_rows_reader()); !checked) {
      return std::unexpected(checked.error());
    }
  }
  uint64_t& counter = catalogue_.auto_ids[std::string(table)];
  ++counter;
  const std::string id = std::string(table) + "_" + std::to_string(counter);
  // The generated id takes the id number even when a later step fails.
  catalogue_dirty_ = true;

  nlohmann::json stored = document;
  if (stored.is_object()) stored["_id"] = id;
  const std::string bytes = util::to_json_text(stored);
  WriteSet writes;
  WalEntryView entry;
  entry.table = table;
  entry.key = id;
  entry.value = bytes;
  writes.add_logged(entry, bytes, std::string());

  // The derived state is brought up to date in memory first, so the catalogue and
  // constraint rows logged with the record already count it; a failure takes it back.
  int64_t& rows = catalogue_.row_counts[std::string(table)];
  ++rows;
  const bool registered = !fast_insert_ && document.is_object() && constraints_.register_record(table, document);
  if (registered) constraints_dirty_ = true;
  DbResult<void> done;
  if (!fast_insert_) {
    stage_postings(writes, table, id, {}, index_text_tokens(stored));
    done = stage_metadata(writes);
  }
  if (done) done = apply_writes(writes);
  if (!done) {
    --rows;
    if (registered) constraints_.release_record(table, document);
    return std::unexpected(done.error());
  }

  if (!fast_insert_) {
    catalogue_dirty_ = constraints_dirty_ = false;
    indexes_.add_record(table, id, stored);
    sync_after_write();
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
  monitor_.record_query("INSERT INTO " + std::string(table), static_cast<uint64_t>(ns / 1'000'000'000),
                        static_cast<uint32_t>(ns % 1'000'000'000), 1, 1);
  return id;
}

DbResult<bool> Database::update(std::string_view table, std::string_view id, const nlohmann::json& document) {
  if (auto refused = refuse_engine_table(table, EngineTableChange::Write); !refused) {
    return std::unexpected(refused.error());
  }
  if (auto writable = check_writable(); !writable) return std::unexpected(writable.error());
  auto found = get(table, id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  const nlohmann::json& old = **found;
  nlohmann::json merged = old;
  const bool merging = old.is_object() && document.is_object();
  if (merging) {
    if (auto checked = constraints_.check_update(table, old, document, table_rows_reader()); !checked) {
      return std::unexpected(checked.error());
    }
    for (auto it = document.begin(); it != document.end(); ++it) merged[it.key()] = it.value();
  }
  const std::string bytes = util::to_json_text(merged);
  const std::string old_bytes = old_value_json(old).value_or(std::string());
  WriteSet writes;
  WalEntryView entry;
  entry.op = WalOp::Update;
  entry.table = table;
  entry.key = id;
  entry.value = bytes;
  entry.old_value = old_bytes;
  writes.add_logged(entry, bytes, old_bytes);

  const bool moved = merging && constraints_.reregister_record(table, old, merged);
  if (moved) constraints_dirty_ = true;
  if (merging) {
    const auto old_tokens = index_text_tokens(old);
    const auto new_tokens = index_text_tokens(merged);
    stage_postings(writes, table, id, fulltext::tokens_not_in(old_tokens, new_tokens),
                   fulltext::tokens_not_in(new_tokens, old_tokens));
  }
  DbResult<void> done = stage_metadata(writes);
  if (done) done = apply_writes(writes);
  if (!done) {
    if (moved) constraints_.reregister_record(table, merged, old);
    return std::unexpected(done.error());
  }
  catalogue_dirty_ = constraints_dirty_ = false;
  if (merging) {
    indexes_.remove_record(table, std::string(id), old);
    indexes_.add_record(table, std::string(id), merged);
  }
  sync_after_write();
  return true;
}

DbResult<bool> Database::remove(std::string_view table, std::string_view id) {
  if (auto refused = refuse_engine_table(table, EngineTableChange::Write); !refused) {
    return std::unexpected(refused.error());
  }
  if (auto writable = check_writable(); !writable) return std::unexpected(writable.error());
  auto found = get(table, id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  const nlohmann::json& old = **found;
  if (constraints_.has_foreign_keys() && old.is_object() && !old.empty()) {
    if (auto checked = constraints_.check_delete(table, old, table_rows_reader()); !checked) {
      return std::unexpected(checked.error());
    }
  }
  const std::optional<std::string> old_bytes = old_value_json(old);
  WriteSet writes;
  WalEntryView entry;
  entry.op = WalOp::Delete;
  entry.table = table;
  entry.key = id;
  if (old_bytes) entry.old_value = *old_bytes;
  writes.add_logged(entry, std::string_view(), old_bytes.value_or(std::string()));
  stage_postings(writes, table, id, index_text_tokens(old), {});

  const bool released = old.is_object() && constraints_.release_record(table, old);
  if (released) constraints_dirty_ = true;
  int64_t& rows = catalogue_.row_counts[std::string(table)];
  const bool lowered = rows > 0;
  if (lowered) --rows;
  catalogue_dirty_ = true;
  DbResult<void> done = stage_metadata(writes);
  if (done) done = apply_writes(writes);
  if (!done) {
    if (lowered) ++rows;
    if (released) constraints_.register_record(table, old);
    return std::unexpected(done.error());
  }
  catalogue_dirty_ = constraints_dirty_ = false;
  indexes_.remove_record(table, std::string(id), old);
  sync_after_write();
  return true;
}

DbResult<uint64_t> Database::count(std::string_view table) const {
  // With the recount deferred nothing was written since the open: the records counted now
  // are the ones the recount would have stored (a failed scan counts 0 there too).
  // Counted once per table: nothing changes the tree until the counts are settled.
  if (counts_pending_ && catalogue_.tables.contains(table) && !is_engine_table(table)) {
    auto known = counted_while_pending_.find(table);
    if (known == counted_while_pending_.end()) {
      auto rows = count_live_records(table);
      known = counted_while_pending_.emplace(std::string(table), rows ? *rows : 0).first;
    }
    return known->second;
  }
  if (auto it = catalogue_.row_counts.find(table); it != catalogue_.row_counts.end()) {
    return it->second < 0 ? 0 : static_cast<uint64_t>(it->second);
  }
  return count_live_records(table);
}

}  // namespace norvane::storage
