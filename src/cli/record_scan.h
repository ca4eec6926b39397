// SELECT, UPDATE and DELETE of one table run on the stored records: only the fields the
// WHERE, ORDER BY and aggregates name are read from each record's text; aggregates fold as
// the table is read; LIMIT without ORDER BY ends the read; ORDER BY with LIMIT keeps only
// the best rows; the answer's table is drawn from the returned records' stored texts. Full
// rows are built only for the rows UPDATE writes, for JOIN pairs whose WHERE, ORDER BY or
// aggregates need the merged row, and for stored texts the writer would not give.
// Answers are those of the whole-table path; engine tables ("_sys_") take that path.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/read_scratch.h"
#include "cli/statement.h"
#include "storage/database/database.h"

namespace norvane::cli {

// The answer of a SELECT without JOIN.
storage::DbResult<std::string> select_from_table(storage::Database& database, const SelectStatement& s);

// The answer of a SELECT with JOIN: each table is read once for its join field (and the
// fields the WHERE and ORDER BY name), the pairs are found through a hash of the JOIN
// rows' values, and merged rows are built only for the pairs that need them; the answer's
// cells are taken from the stored texts of the returned pairs. Its working memory is
// `scratch`'s.
storage::DbResult<std::string> select_joined(storage::Database& database, const SelectStatement& s,
                                             ReadScratch& scratch);

// The "_id" texts of the rows the clause selects (every row without a clause), in row
// order, each with its row when `with_rows` is set.
struct MatchingRow {
  std::string id;
  nlohmann::json row;
};
storage::DbResult<std::vector<MatchingRow>> matching_rows(storage::Database& database, std::string_view table,
                                                          const std::optional<WhereClause>& clause, bool with_rows);

}  // namespace norvane::cli
