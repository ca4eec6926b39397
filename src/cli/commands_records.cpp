// INSERT, SELECT, UPDATE, DELETE and SEARCH on the open database.
#include <cstddef>

#include "cli/commands.h"
#include "cli/order.h"
#include "cli/record_scan.h"
#include "cli/table_view.h"
#include "cli/where.h"
#include "query/aggregation.h"
#include "query/join.h"
#include "storage/database/database.h"
#include "storage/database/record_key.h"

namespace norvane::cli {

using nlohmann::json;
using storage::DbError;
using storage::DbResult;

namespace {

// The parser never yields a WHERE without a condition; a clause built any other way is
// refused the same way, so it can never stand for "every row".
DbResult<void> check_clause(const std::optional<WhereClause>& clause) {
  // A clause that is present but has no conditions gets the same wording the parser uses for a
  // missing operator.
  if (clause && clause->conditions.empty()) return std::unexpected(refusal("Expected comparison operator"));
  return {};
}

// Whether merging `changes` into `row` (top-level members) would alter it.
bool update_changes(const json& row, const json& changes) {
  // Non-object rows or changes count as a change, so the update is still tried. Example: row
  // {"a":1,"b":2} with changes {"a":1} gives false, and with {"a":3} or {"c":0} gives true.
  if (!row.is_object() || !changes.is_object()) return true;
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    auto existing = row.find(it.key());
    if (existing == row.end() || *existing != it.value()) return true;
  }
  return false;
}

}  // namespace

DbResult<std::string> run_insert(Shell& shell, const stmt::Insert& s) {
  auto db = require_database(shell, kNoDatabase);
  if (!db) return std::unexpected(db.error());
  auto id = (*db)->insert(s.table, s.data);
  if (!id) return std::unexpected(id.error());
  return success("Inserted with _id: '" + *id + "'");
}

DbResult<std::string> run_select(Shell& shell, const SelectStatement& s) {
  auto db = require_database(shell, kNoDatabase);
  if (!db) return std::unexpected(db.error());
  if (auto checked = check_clause(s.where_clause); !checked) return std::unexpected(checked.error());
  // Tables that are not engine tables, and joins with no engine table on either side, go to the
  // scan helpers. Otherwise the whole tables are read into memory and every clause is applied
  // below.
  if (!storage::is_engine_table(s.table) && !(s.join && storage::is_engine_table(s.join->table))) {
    return s.join ? select_joined(**db, s, *shell.scratch) : select_from_table(**db, s);
  }
  auto read = (*db)->query(s.table);
  if (!read) return std::unexpected(read.error());
  std::vector<json> rows = std::move(*read);
  if (s.join) {
    auto joined = (*db)->query(s.join->table);
    if (!joined) return std::unexpected(joined.error());
    // The join runs before WHERE, so the filter sees the joined rows.
    rows = query::join_rows(std::move(rows), std::move(*joined),
                            query::JoinKeys::make(s.join->left_field, s.join->right_field));
  }
  if (s.where_clause) rows = filter_rows(std::move(rows), *s.where_clause);
  // Aggregates return before ORDER BY, OFFSET and LIMIT are applied.
  if (query::has_aggregate_column(s.columns)) {
    const auto results = query::aggregate_rows(s.columns, rows);
    if (results.empty()) return std::string("No aggregation results.");
    return render_table(TableView::from_records(results));
  }
  if (s.order_by) {
    sort_rows(rows, s.order_by->descending ? SortSpec::descending(s.order_by->field)
                                           : SortSpec::ascending(s.order_by->field));
  }
  // Example: 10 rows with OFFSET 3 LIMIT 5 keep rows 4 to 8, while an OFFSET of 10 or more empties
  // the result.
  if (s.offset) {
    if (*s.offset >= rows.size()) {
      rows.clear();
    } else {
      rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(*s.offset));
    }
  }
  if (s.limit && rows.size() >= *s.limit) rows.resize(static_cast<size_t>(*s.limit));
  // The empty message names only the FROM table, even after a join or a filter.
  if (rows.empty()) return "No data in table '" + s.table + "'.";
  return std::to_string(rows.size()) + " row(s) returned.\n" + render_table(TableView::from_records(rows));
}

DbResult<std::string> run_update(Shell& shell, const stmt::Update& s) {
  auto db = require_database(shell, kNoDatabase);
  if (!db) return std::unexpected(db.error());
  // Refused before the scan, so a WHERE that matches nothing is refused too.
  if (auto refused = storage::refuse_engine_table(s.table, storage::EngineTableChange::Write); !refused) {
    return std::unexpected(refused.error());
  }
  if (auto checked = check_clause(s.where_clause); !checked) return std::unexpected(checked.error());
  // Every matching row is read before the first write changes the table.
  auto rows = matching_rows(**db, s.table, s.where_clause, /*with_rows=*/true);
  if (!rows) return std::unexpected(rows.error());
  uint64_t changed = 0;
  for (const MatchingRow& match : *rows) {
    // A row that already holds every value is left alone and not counted.
    if (!update_changes(match.row, s.data)) continue;
    auto updated = (*db)->update(s.table, match.id, s.data);
    if (!updated) return std::unexpected(updated.error());
    // A row is counted only when update reports true.
    if (*updated) ++changed;
  }
  return success("Updated " + std::to_string(changed) + " row(s) in '" + s.table + "'.");
}

DbResult<std::string> run_delete(Shell& shell, const stmt::Delete& s) {
  auto db = require_database(shell, kNoDatabase);
  if (!db) return std::unexpected(db.error());
  if (auto refused = storage::refuse_engine_table(s.table, storage::EngineTableChange::Write); !refused) {
    return std::unexpected(refused.error());
  }
  if (auto checked = check_clause(s.where_clause); !checked) return std::unexpected(checked.error());
  // Deleting needs only ids, so the rows themselves are not read.
  auto rows = matching_rows(**db, s.table, s.where_clause, /*with_rows=*/false);
  if (!rows) return std::unexpected(rows.error());
  uint64_t deleted = 0;
  for (const MatchingRow& match : *rows) {
    auto removed = (*db)->remove(s.table, match.id);
    if (!removed) return std::unexpected(removed.error());
    // A row is counted only when remove reports true.
    if (*removed) ++deleted;
  }
  return success("Deleted " + std::to_string(deleted) + " row(s) from '" + s.table + "'.");
}

DbResult<std::string> run_search(Shell& shell, const stmt::Search& s) {
  // SEARCH refuses with the longer hint that names USE.
  auto db = require_database(shell, kNoDatabaseUse);
  if (!db) return std::unexpected(db.error());
  const auto hits = (*db)->search(s.query);
  if (hits.empty()) return "No matches found for '" + s.query + "'.";
  std::string out = "🔍 Search Results for '" + s.query + "':\n";
  // A rule of 43 box-drawing characters under the title.
  for (int i = 0; i < 43; ++i) out += "═";
  out += "\n";
  // Each hit adds one bullet line showing its key.
  for (const auto& hit : hits) out += "• " + hit.key + "\n";
  return out;
}

}  // namespace norvane::cli
