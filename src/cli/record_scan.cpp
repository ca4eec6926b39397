#include "cli/record_scan.h"

#include <algorithm>

#include "cli/order.h"
#include "cli/table_view.h"
#include "cli/where.h"
#include "query/aggregation.h"
#include "storage/database/record_key.h"
#include "util/json_fields.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/keep_best.h"

namespace norvane::cli {
namespace {

using nlohmann::json;
using storage::Database;
using storage::DbResult;
using ReadStep = Database::ReadStep;

// The fields one statement reads, each asked for once.
class FieldSet {
 public:
  size_t want(const std::string& name, util::FieldMatch match) {
    for (size_t i = 0; i < wanted_.size(); ++i) {
      if (wanted_[i].name == name && wanted_[i].match == match) return i;
    }
    wanted_.push_back({name, match});
    return wanted_.size() - 1;
  }

  // Reads the fields of one stored record; false when the bytes are not JSON.
  bool read(std::string_view bytes) {
    whole_.reset();
    if (reader_.read(bytes, wanted_, values_)) return true;
    auto parsed = util::parse_json(bytes);
    if (!parsed) return false;
    whole_ = std::move(*parsed);
    util::members_of(*whole_, wanted_, values_);
    return true;
  }

  const json* value(size_t i) const { return values_[i] ? &*values_[i] : nullptr; }
  // The record's text as the writer gives it.
  std::string text(std::string_view bytes) const { return whole_ ? util::to_json_text(*whole_) : std::string(bytes); }

 private:
  std::vector<util::WantedField> wanted_;
  util::JsonFieldReader reader_;
  std::vector<std::optional<json>> values_;
  std::optional<json> whole_;
};

std::vector<size_t> want_clause(FieldSet& fields, const std::optional<WhereClause>& clause) {
  std::vector<size_t> at;
  if (clause) {
    for (const auto& c : clause->conditions) at.push_back(fields.want(c.field, util::FieldMatch::Exact));
  }
  return at;
}

bool clause_holds_in(const FieldSet& fields, const WhereClause& clause, const std::vector<size_t>& at) {
  return clause_holds_on(clause, [&](size_t i) { return fields.value(at[i]); });
}

struct KeptRow {
  std::string key;
  uint64_t seq = 0;
  std::string bytes;
};

DbResult<json> parse_kept(const std::string& bytes) {
  auto parsed = util::parse_json(bytes);
  if (!parsed) return std::unexpected(storage::DbError::json(parsed.error()));
  return std::move(*parsed);
}

}  // namespace

DbResult<std::string> select_from_table(Database& database, const SelectStatement& s) {
  FieldSet fields;
  const std::vector<size_t> clause_at = want_clause(fields, s.where_clause);
  const bool aggregate = query::has_aggregate_column(s.columns);
  query::AggregateColumns aggregates(aggregate ? s.columns : std::vector<std::string>{});
  std::vector<size_t> aggregate_at;
  for (size_t i = 0; i < aggregates.size(); ++i) {
    const std::string* field = aggregates.fold(i).field();
    aggregate_at.push_back(field ? fields.want(*field, util::FieldMatch::IgnoringCase) : SIZE_MAX);
  }
  const bool ordered = !aggregate && s.order_by.has_value();
  const size_t order_at = ordered ? fields.want(s.order_by->field, util::FieldMatch::Exact) : SIZE_MAX;
  const bool descending = ordered && s.order_by->descending;
  // Rows wanted before the offset and limit cut: nothing bounds it without a LIMIT.
  const std::optional<uint64_t> bound =
      !aggregate && s.limit ? std::optional<uint64_t>(s.offset.value_or(0) + *s.limit) : std::nullopt;
  auto before = [descending](const KeptRow& a, const KeptRow& b) {
    if (a.key != b.key) return descending ? b.key < a.key : a.key < b.key;
    return a.seq < b.seq;
  };

  std::vector<KeptRow> kept;  // a heap with the worst row on top while a LIMIT bounds it
  uint64_t seq = 0;
  auto read = database.read_table(s.table, [&](std::string_view, std::string_view bytes) {
    if (bound && *bound == 0) return ReadStep::Stop;
    if (!fields.read(bytes)) return ReadStep::NotJson;
    if (s.where_clause && !clause_holds_in(fields, *s.where_clause, clause_at)) return ReadStep::Take;
    if (aggregate) {
      for (size_t i = 0; i < aggregates.size(); ++i) {
        aggregates.fold(i).add(aggregate_at[i] == SIZE_MAX ? nullptr : fields.value(aggregate_at[i]));
      }
      return ReadStep::Take;
    }
    KeptRow row;
    row.seq = seq++;
    if (ordered) row.key = value_sort_key(fields.value(order_at));
    row.bytes = fields.text(bytes);
    if (!ordered) {
      kept.push_back(std::move(row));
      return bound && kept.size() >= *bound ? ReadStep::TakeAndStop : ReadStep::Take;
    }
    util::keep_best(kept, std::move(row), bound, before);
    return ReadStep::Take;
  });
  if (!read) return std::unexpected(read.error());

  if (aggregate) {
    const auto results = aggregates.rows();
    if (results.empty()) return std::string("No aggregation results.");
    return render_table(TableView::from_records(results));
  }
  if (ordered) std::sort(kept.begin(), kept.end(), before);
  const size_t offset = static_cast<size_t>(std::min<uint64_t>(s.offset.value_or(0), kept.size()));
  size_t end = kept.size();
  if (s.limit && end - offset >= *s.limit) end = offset + static_cast<size_t>(*s.limit);
  std::vector<json> rows;
  rows.reserve(end - offset);
  for (size_t i = offset; i < end; ++i) {
    auto row = parse_kept(kept[i].bytes);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  if (rows.empty()) return "No data in table '" + s.table + "'.";
  return std::to_string(rows.size()) + " row(s) returned.\n" + render_table(TableView::from_records(rows));
}

DbResult<std::vector<MatchingRow>> matching_rows(Database& database, std::string_view table,
                                                 const std::optional<WhereClause>& clause, bool with_rows) {
  FieldSet fields;
  const std::vector<size_t> clause_at = want_clause(fields, clause);
  const size_t id_at = fields.want("_id", util::FieldMatch::Exact);
  std::vector<std::pair<std::string, std::string>> found;  // id, bytes
  auto read = database.read_table(table, [&](std::string_view, std::string_view bytes) {
    if (!fields.read(bytes)) return ReadStep::NotJson;
    if (clause && !clause_holds_in(fields, *clause, clause_at)) return ReadStep::Take;
    const json* id = fields.value(id_at);
    if (id != nullptr && id->is_string()) {
      found.emplace_back(id->get<std::string>(), with_rows ? fields.text(bytes) : std::string());
    }
    return ReadStep::Take;
  });
  if (!read) return std::unexpected(read.error());
  std::vector<MatchingRow> out;
  out.reserve(found.size());
  for (auto& [id, bytes] : found) {
    MatchingRow match{std::move(id), json()};
    if (with_rows) {
      auto row = parse_kept(bytes);
      if (!row) return std::unexpected(row.error());
      match.row = std::move(*row);
    }
    out.push_back(std::move(match));
  }
  return out;
}

}  // namespace norvane::cli
