// Table and record operations: create and drop tables, insert with generated ids, merge
// updates, deletes and counts, with the constraints, indexes, postings and catalogue kept
// in step. Derived state (unique values, index entries, postings) changes only after the
// record write it follows, so a failure never leaves it ahead of the stored records.
#include "storage/database/database.h"
#include "storage/database/record_key.h"
#include "util/events.h"
#include "util/json_writer.h"

namespace norvane::storage {

namespace {

using Clock = std::chrono::steady_clock;

fulltext::TokenSet difference(const fulltext::TokenSet& a, const fulltext::TokenSet& b) {
  fulltext::TokenSet out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

}  // namespace

DbResult<void> Database::create_table(std::string_view table) {
  catalogue_.tables.emplace(table);
  catalogue_.auto_ids.try_emplace(std::string(table), 0);
  catalogue_dirty_ = true;
  if (auto saved = save_catalogue(); !saved) return saved;
  return apply_sync_policy();
}

DbResult<void> Database::create_table_with_constraints(std::string_view table, std::vector<ColumnConstraint> columns) {
  if (auto created = create_table(table); !created) return created;
  for (auto& column : columns) {
    if (column.kind.is_unique()) {
      // Records already in the table must hold distinct values before the rule applies.
      auto existing = query(table);
      if (!existing) return std::unexpected(existing.error());
      if (auto refused = constraints_.add_unique_constraint(table, column.column, *existing)) {
        return std::unexpected(DbError::validation(*refused));
      }
      constraints_dirty_ = true;
    } else if (column.kind.is_foreign_key()) {
      constraints_.add_foreign_key(table, column.column, column.kind.ref_table, column.kind.ref_column);
      constraints_dirty_ = true;
    }
  }
  if (auto saved = save_constraints(); !saved) return saved;
  return save_catalogue();
}

DbResult<void> Database::drop_table(std::string_view table) {
  auto rows = scan_table(table);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& [id, bytes] : *rows) {
    if (auto removed = remove(table, id); !removed) return std::unexpected(removed.error());
  }
  if (auto it = catalogue_.tables.find(table); it != catalogue_.tables.end()) catalogue_.tables.erase(it);
  if (auto it = catalogue_.auto_ids.find(table); it != catalogue_.auto_ids.end()) catalogue_.auto_ids.erase(it);
  if (auto it = catalogue_.row_counts.find(table); it != catalogue_.row_counts.end()) catalogue_.row_counts.erase(it);
  catalogue_dirty_ = true;
  return save_catalogue();
}

DbResult<std::string> Database::insert(std::string_view table, const nlohmann::json& document) {
  const auto started = Clock::now();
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
  if (auto put_done = put(table, id, bytes); !put_done) return std::unexpected(put_done.error());
  ++catalogue_.row_counts[std::string(table)];

  if (!fast_insert_) {
    if (document.is_object() && constraints_.register_record(table, document)) constraints_dirty_ = true;
    indexes_.add_record(table, id, stored);
    if (auto posted = write_postings(table, id, {}, index_text_tokens(stored)); !posted) {
      return std::unexpected(posted.error());
    }
    if (auto saved = save_metadata(); !saved) return std::unexpected(saved.error());
    if (auto synced = apply_sync_policy(); !synced) return std::unexpected(synced.error());
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
  monitor_.record_query("INSERT INTO " + std::string(table), static_cast<uint64_t>(ns / 1'000'000'000),
                        static_cast<uint32_t>(ns % 1'000'000'000), 1, 1);
  return id;
}

DbResult<bool> Database::update(std::string_view table, std::string_view id, const nlohmann::json& document) {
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
  WalEntryView entry;
  entry.op = WalOp::Update;
  entry.table = table;
  entry.key = id;
  entry.value = bytes;
  entry.old_value = old_bytes;
  if (auto written = write_logged(entry, bytes); !written) return std::unexpected(written.error());
  if (auto header = write_header_for_tree(true); !header) return std::unexpected(header.error());

  if (merging) {
    if (constraints_.reregister_record(table, old, merged)) constraints_dirty_ = true;
    indexes_.remove_record(table, std::string(id), old);
    indexes_.add_record(table, std::string(id), merged);
    const auto old_tokens = index_text_tokens(old);
    const auto new_tokens = index_text_tokens(merged);
    if (auto posted = write_postings(table, id, difference(old_tokens, new_tokens), difference(new_tokens, old_tokens));
        !posted) {
      return std::unexpected(posted.error());
    }
  }
  if (auto saved = save_constraints(); !saved) return std::unexpected(saved.error());
  if (auto synced = apply_sync_policy(); !synced) return std::unexpected(synced.error());
  return true;
}

DbResult<bool> Database::remove(std::string_view table, std::string_view id) {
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
  WalEntryView entry;
  entry.op = WalOp::Delete;
  entry.table = table;
  entry.key = id;
  if (old_bytes) entry.old_value = *old_bytes;
  if (auto written = write_logged(entry, std::string_view()); !written) return std::unexpected(written.error());

  // Only now that the deletion mark is written are the record's derived entries released.
  if (auto withdrawn = write_postings(table, id, index_text_tokens(old), {}); !withdrawn) {
    return std::unexpected(withdrawn.error());
  }
  if (old.is_object() && constraints_.release_record(table, old)) constraints_dirty_ = true;
  indexes_.remove_record(table, std::string(id), old);
  int64_t& rows = catalogue_.row_counts[std::string(table)];
  if (rows > 0) --rows;
  catalogue_dirty_ = true;
  if (auto saved = save_metadata(); !saved) return std::unexpected(saved.error());
  if (auto synced = apply_sync_policy(); !synced) return std::unexpected(synced.error());
  return true;
}

DbResult<uint64_t> Database::count(std::string_view table) const {
  if (auto it = catalogue_.row_counts.find(table); it != catalogue_.row_counts.end()) {
    return it->second < 0 ? 0 : static_cast<uint64_t>(it->second);
  }
  auto rows = scan_table(table);
  if (!rows) return std::unexpected(rows.error());
  return rows->size();
}

}  // namespace norvane::storage
