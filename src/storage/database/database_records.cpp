// Table and record operations: create and drop tables, insert with generated ids, merge
// updates, deletes, records restored under their own ids and counts, with the constraints,
// indexes, postings and catalogue kept in step. Each call is one set of writes
// (database_writes.cpp): the records and their postings, logged together before the tree
// sees them. A record write changes the catalogue and the registry of unique values in
// memory only (their rows are written at the next flush; a replay derives them from the
// records); a table definition or drop also logs the catalogue rows, and a table made with
// its rules logs the catalogue rows and the constraints rows in the same append. The
// in-memory state a failed call changed is put back. The engine's own tables ("_sys_") are
// refused here: their rows are written only through `put`.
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
  // The name stays known, with its counter, should the rows fail to be logged.
  if (auto admitted = admit_table(table); !admitted) return std::unexpected(admitted.error());
  if (catalogue_.auto_ids.try_emplace(std::string(table), 0).second) write_state_.rows_changed(EngineRow::Catalogue);
  WriteSet writes;
  if (auto staged = stage_engine_rows(writes, EngineRow::Catalogue); !staged) return staged;
  if (auto applied = apply_writes(writes); !applied) return applied;
  sync_after_write();
  return {};
}

DbResult<void> Database::create_table_with_constraints(std::string_view table, std::vector<ColumnConstraint> columns) {
  if (auto refused = refuse_engine_table(table, EngineTableChange::Create); !refused) return refused;
  if (auto writable = check_writable(); !writable) return writable;
  const bool new_table = !catalogue_.tables.contains(table);
  if (new_table) {
    if (auto allowed = check_new_table(table); !allowed) return allowed;
  }
  // The table and its rules are made by one set of writes, logged in one append: a crash
  // leaves both or neither, and a failure takes both back.
  const ConstraintManager::DefinitionMark rules_before = constraints_.definition_mark();
  WriteSet writes;
  std::optional<std::vector<nlohmann::json>> existing;
  for (auto& column : columns) {
    std::optional<DbError> refused;
    if (column.kind.is_unique()) {
      // Records already in the table must hold distinct values before the rule applies.
      if (!existing) {
        auto read = query(table);
        if (!read) refused = read.error();
        if (read) existing = std::move(*read);
      }
      if (existing) {
        if (auto duplicate = constraints_.add_unique_constraint(table, column.column, *existing)) {
          refused = DbError::validation(*duplicate);
        }
      }
    } else if (column.kind.is_foreign_key()) {
      constraints_.add_foreign_key(table, column.column, column.kind.ref_table, column.kind.ref_column);
    } else {
      continue;
    }
    if (refused) {
      constraints_.forget_definitions_after(rules_before);
      return std::unexpected(*refused);
    }
    writes.changed_rows |= EngineRow::Constraints;
  }
  if (new_table) catalogue_.tables.emplace(table);
  const bool counted = catalogue_.auto_ids.try_emplace(std::string(table), 0).second;
  if (new_table || counted) writes.changed_rows |= EngineRow::Catalogue;
  DbResult<void> done = stage_engine_rows(writes, EngineRows::all());
  if (done) done = apply_writes(writes);
  if (!done) {
    constraints_.forget_definitions_after(rules_before);
    if (new_table) catalogue_.tables.erase(catalogue_.tables.find(table));
    if (counted) catalogue_.auto_ids.erase(catalogue_.auto_ids.find(table));
    return done;
  }
  sync_after_write();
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
      writes.changed_rows |= EngineRow::Constraints;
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
  if (was_table) catalogue_.tables.erase(catalogue_.tables.find(table));
  if (was_table || counter || rows_counted) writes.changed_rows |= EngineRow::Catalogue;

  // The catalogue rows are logged after the deletions: a replay then finds the table gone
  // and adds back only the tables of records written after the drop.
  DbResult<void> done = stage_engine_rows(writes, EngineRow::Catalogue);
  if (done) done = apply_writes(writes);
  if (!done) {
    take_back_releases();
    if (was_table) catalogue_.tables.emplace(table);
    if (counter) catalogue_.auto_ids[std::string(table)] = *counter;
    if (rows_counted) catalogue_.row_counts[std::string(table)] = *rows_counted;
    return done;
  }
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
  if (!catalogue_.tables.contains(table)) {
    // A name no record could be stored under makes no table.
    if (auto name = check_table_name(table); !name) return std::unexpected(name.error());
    if (header_.auto_create_tables) {
      util::emit_event(util::EventLevel::Debug, kDatabaseEventTarget,
                       "[DEBUG] Auto-created table '" + std::string(table) + "' (triggered by insert operation)");
      if (auto created = create_table(table); !created) {
        return std::unexpected(DbError::validation("Auto-created table '" + std::string(table) +
                                                   "' failed: " + created.error().to_string() +
                                                   ". Call createTable() explicitly for more control."));
      }
    }
    // The table becomes known even when the insert is refused.
    if (auto admitted = admit_table(table); !admitted) return std::unexpected(admitted.error());
  }
  if (document.is_object() && !document.empty()) {
    if (auto checked = constraints_.check_insert(table, document, table_rows_reader()); !checked) {
      return std::unexpected(checked.error());
    }
  }
  uint64_t& counter = catalogue_.auto_ids[std::string(table)];
  ++counter;
  const std::string id = std::string(table) + "_" + std::to_string(counter);
  // The generated id takes the id number even when a later step fails.
  write_state_.rows_changed(EngineRow::Catalogue);

  nlohmann::json stored = document;
  if (stored.is_object()) stored["_id"] = id;
  const std::string bytes = util::to_json_text(stored);
  WriteSet writes;
  WalEntryView entry;
  entry.table = table;
  entry.key = id;
  entry.value = bytes;
  writes.add_logged(entry, bytes, std::string());

  // The count and the unique values change in memory only; a failure takes them back.
  int64_t& rows = catalogue_.row_counts[std::string(table)];
  ++rows;
  writes.changed_rows |= EngineRow::Catalogue;
  const bool registered = !fast_insert_ && document.is_object() && constraints_.register_record(table, document);
  if (registered) writes.changed_rows |= EngineRow::Constraints;
  if (!fast_insert_) stage_postings(writes, table, id, {}, index_text_tokens(stored));
  if (auto done = apply_writes(writes); !done) {
    --rows;
    if (registered) constraints_.release_record(table, document);
    return std::unexpected(done.error());
  }

  if (!fast_insert_) {
    indexes_.add_record(table, id, stored);
    sync_after_write();
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
  monitor_.record_query("INSERT INTO " + std::string(table), static_cast<uint64_t>(ns / 1'000'000'000),
                        static_cast<uint32_t>(ns % 1'000'000'000), 1, 1);
  return id;
}

DbResult<std::optional<nlohmann::json>> Database::record_to_change(std::string_view table, std::string_view id) const {
  if (auto refused = refuse_engine_table(table, EngineTableChange::Write); !refused) {
    return std::unexpected(refused.error());
  }
  if (auto writable = check_writable(); !writable) return std::unexpected(writable.error());
  return get(table, id);
}

DbResult<bool> Database::update(std::string_view table, std::string_view id, const nlohmann::json& document) {
  auto found = record_to_change(table, id);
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
  if (moved) writes.changed_rows |= EngineRow::Constraints;
  if (merging) {
    const auto old_tokens = index_text_tokens(old);
    const auto new_tokens = index_text_tokens(merged);
    stage_postings(writes, table, id, fulltext::tokens_not_in(old_tokens, new_tokens),
                   fulltext::tokens_not_in(new_tokens, old_tokens));
  }
  if (auto done = apply_writes(writes); !done) {
    if (moved) constraints_.reregister_record(table, merged, old);
    return std::unexpected(done.error());
  }
  if (merging) {
    indexes_.remove_record(table, std::string(id), old);
    indexes_.add_record(table, std::string(id), merged);
  }
  sync_after_write();
  return true;
}

DbResult<bool> Database::remove(std::string_view table, std::string_view id) {
  auto found = record_to_change(table, id);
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
  if (released) writes.changed_rows |= EngineRow::Constraints;
  int64_t& rows = catalogue_.row_counts[std::string(table)];
  const bool lowered = rows > 0;
  if (lowered) --rows;
  writes.changed_rows |= EngineRow::Catalogue;
  if (auto done = apply_writes(writes); !done) {
    if (lowered) ++rows;
    if (released) constraints_.register_record(table, old);
    return std::unexpected(done.error());
  }
  indexes_.remove_record(table, std::string(id), old);
  sync_after_write();
  return true;
}

DbResult<void> Database::restore_record(std::string_view table, std::string_view id, std::string_view text,
                                        const nlohmann::json& record) {
  if (auto refused = refuse_engine_table(table, EngineTableChange::Write); !refused) return refused;
  const auto started = Clock::now();
  if (auto writable = check_writable(); !writable) return writable;
  // The table becomes known even when the write is refused, as with an insert.
  if (auto admitted = admit_table(table); !admitted) return std::unexpected(admitted.error());
  auto stored = get_raw(table, id);
  if (!stored) return std::unexpected(stored.error());
  std::optional<nlohmann::json> replaced;
  if (*stored && !(*stored)->empty()) {
    auto parsed = util::parse_json(**stored);
    if (!parsed) return std::unexpected(DbError::json(parsed.error()));
    replaced = std::move(*parsed);
  }
  // The replaced record goes into the log as the old value, as an update's does: a replay
  // releases its unique values.
  const std::optional<std::string> old_bytes = replaced ? old_value_json(*replaced) : std::nullopt;
  WriteSet writes;
  WalEntryView entry;
  entry.table = table;
  entry.key = id;
  entry.value = text;
  if (old_bytes) entry.old_value = *old_bytes;
  writes.add_logged(entry, text, stored->value_or(std::string()));

  const bool moved = replaced ? constraints_.reregister_record(table, *replaced, record)
                              : constraints_.register_record(table, record);
  if (moved) writes.changed_rows |= EngineRow::Constraints;
  const std::string name(table);
  if (!replaced) {
    ++catalogue_.row_counts[name];
    writes.changed_rows |= EngineRow::Catalogue;
  }
  // A later insert must never hand out a restored id and replace the record.
  uint64_t& counter = catalogue_.auto_ids[name];
  const uint64_t counter_before = counter;
  if (auto number = generated_id_number(id); number && *number > counter) {
    counter = *number;
    writes.changed_rows |= EngineRow::Catalogue;
  }
  if (!fast_insert_) {
    const auto old_tokens = replaced ? index_text_tokens(*replaced) : fulltext::TokenSet{};
    const auto new_tokens = index_text_tokens(record);
    stage_postings(writes, table, id, fulltext::tokens_not_in(old_tokens, new_tokens),
                   fulltext::tokens_not_in(new_tokens, old_tokens));
  }
  if (auto done = apply_writes(writes); !done) {
    counter = counter_before;
    if (!replaced) --catalogue_.row_counts[name];
    if (moved) {
      if (replaced) {
        constraints_.reregister_record(table, record, *replaced);
      } else {
        constraints_.release_record(table, record);
      }
    }
    return done;
  }
  if (replaced) indexes_.remove_record(table, std::string(id), *replaced);
  indexes_.add_record(table, std::string(id), record);
  record_put(table, Clock::now() - started, 1);
  sync_after_write();
  return {};
}

DbResult<uint64_t> Database::count(std::string_view table) const {
  if (auto it = catalogue_.row_counts.find(table); it != catalogue_.row_counts.end()) {
    return it->second < 0 ? 0 : static_cast<uint64_t>(it->second);
  }
  return count_live_records(table);
}

}  // namespace norvane::storage
