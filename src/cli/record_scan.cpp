#include "cli/record_scan.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "cli/joined_cells.h"
#include "cli/order.h"
#include "cli/record_cells.h"
#include "cli/table_view.h"
#include "cli/where.h"
#include "query/aggregation.h"
#include "query/join.h"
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
  void append_text(std::string& out, std::string_view bytes) const {
    if (whole_) {
      util::append_json(out, *whole_);
    } else {
      out.append(bytes);
    }
  }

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

// Rows wanted before the offset and limit cut: nothing bounds it without a LIMIT, nor for
// aggregates, which LIMIT does not cut.
std::optional<uint64_t> rows_before_cut(const SelectStatement& s, bool aggregate) {
  if (aggregate || !s.limit) return std::nullopt;
  return s.offset.value_or(0) + *s.limit;
}

// ORDER BY order: by sort key, descending when asked; rows with the same key in the order
// they were met.
struct KeyThenSeq {
  bool descending = false;
  template <typename Row>
  bool operator()(const Row& a, const Row& b) const {
    if (a.key != b.key) return descending ? b.key < a.key : a.key < b.key;
    return a.seq < b.seq;
  }
};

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

// One side of a join as read from its table: the rows that hold the join field (no other
// row can match), each with its stored text, its join value and the values of the plain
// fields (`JoinPlan::plain`) that a WHERE or ORDER BY names.
struct JoinSide {
  std::string arena;
  std::vector<std::pair<size_t, size_t>> spans;  // offset and length of each row's text
  std::vector<json> keys;
  std::vector<std::optional<json>> fields;  // row by row, `plain.size()` each
  std::vector<std::optional<json>> parsed;  // whole rows, built when first needed

  size_t size() const { return spans.size(); }
  void clear() {
    arena.clear();
    spans.clear();
    keys.clear();
    fields.clear();
    parsed.clear();
  }
  size_t held() const {
    return arena.capacity() + spans.capacity() * sizeof(spans[0]) + keys.capacity() * sizeof(json) +
           (fields.capacity() + parsed.capacity()) * sizeof(std::optional<json>);
  }
  std::string_view text(size_t i) const { return std::string_view(arena).substr(spans[i].first, spans[i].second); }
  DbResult<const json*> row(size_t i) {
    if (!parsed[i]) {
      auto value = util::parse_json(text(i));
      if (!value) return std::unexpected(storage::DbError::json(value.error()));
      parsed[i] = std::move(*value);
    }
    return &*parsed[i];
  }
};

DbResult<void> read_join_side(Database& database, std::string_view table, const std::string& key_field,
                              const std::vector<std::string>& plain, JoinSide& side) {
  FieldSet fields;
  const size_t key_at = fields.want(key_field, util::FieldMatch::Exact);
  std::vector<size_t> plain_at;
  for (const auto& name : plain) plain_at.push_back(fields.want(name, util::FieldMatch::Exact));
  auto read = database.read_table(table, [&](std::string_view, std::string_view bytes) {
    if (!fields.read(bytes)) return ReadStep::NotJson;
    const json* key = fields.value(key_at);
    if (key == nullptr) return ReadStep::Take;
    const size_t offset = side.arena.size();
    fields.append_text(side.arena, bytes);
    side.spans.emplace_back(offset, side.arena.size() - offset);
    side.keys.push_back(*key);
    for (const size_t at : plain_at) {
      const json* value = fields.value(at);
      side.fields.push_back(value ? std::optional<json>(*value) : std::nullopt);
    }
    return ReadStep::Take;
  });
  if (!read) return std::unexpected(read.error());
  side.parsed.resize(side.size());
  return {};
}

struct JoinedRow {
  std::string key;  // ORDER BY sort key
  uint64_t seq = 0;
  size_t left = 0, right = 0;
};

// The answer of a statement with aggregates, once every row was folded.
std::string aggregate_answer(const query::AggregateColumns& aggregates) {
  const auto results = aggregates.rows();
  if (results.empty()) return "No aggregation results.";
  return render_table(TableView::from_records(results));
}

// The rows [offset, end) of `count` ordered rows that the statement's OFFSET and LIMIT keep.
std::pair<size_t, size_t> offset_window(const SelectStatement& s, size_t count) {
  const size_t offset = static_cast<size_t>(std::min<uint64_t>(s.offset.value_or(0), count));
  size_t end = count;
  if (s.limit && end - offset >= *s.limit) end = offset + static_cast<size_t>(*s.limit);
  return {offset, end};
}

}  // namespace

struct ReadScratch::Memory {
  JoinSide left, right;
  query::JoinIndex index;
  std::vector<JoinedRow> kept;
  std::vector<size_t> candidates;
  CellTable table;

  void clear() {
    left.clear();
    right.clear();
    index.clear();
    kept.clear();
    candidates.clear();
    table.clear();
  }
  size_t held() const {
    return left.held() + right.held() + index.held() + kept.capacity() * sizeof(JoinedRow) +
           candidates.capacity() * sizeof(size_t) + table.held();
  }
};

ReadScratch::ReadScratch() = default;
ReadScratch::~ReadScratch() = default;

ReadScratch::Memory& ReadScratch::memory() {
  if (!memory_) memory_ = std::make_unique<Memory>();
  memory_->clear();
  return *memory_;
}

void ReadScratch::release_if_large() {
  constexpr size_t kKeptBytes = size_t{64} << 20;
  if (memory_ && memory_->held() > kKeptBytes) memory_.reset();
}

namespace {

// Which fields a join reads, and from where. A merged row's member named f, when f does not
// begin with "_", is the FROM row's f when it has one and else the JOIN row's f (renamed JOIN
// members all begin with "_"), so such fields are read from the two sides without building
// the merged row. Other fields, and the case-tolerant aggregates, are read from the merged
// row itself.
struct JoinReads {
  std::vector<std::string> plain;             // read from the two sides; empty when `merged`
  std::vector<size_t> clause_at;              // each WHERE condition's field, in `plain`
  size_t order_at = SIZE_MAX;                 // the ORDER BY field, in `plain`
  std::vector<std::string> aggregate_fields;  // each aggregate's field; empty for COUNT(*)
  bool merged = false;                        // a field is read from the merged row
};

JoinReads plan_join_reads(const SelectStatement& s, query::AggregateColumns& aggregates, bool ordered) {
  JoinReads reads;
  auto plain_index = [&](const std::string& name) {
    for (size_t i = 0; i < reads.plain.size(); ++i) {
      if (reads.plain[i] == name) return i;
    }
    reads.plain.push_back(name);
    return reads.plain.size() - 1;
  };
  for (size_t i = 0; i < aggregates.size(); ++i) {
    const std::string* field = aggregates.fold(i).field();
    reads.aggregate_fields.push_back(field ? *field : std::string());
    if (field) reads.merged = true;
  }
  if (s.where_clause) {
    for (const auto& c : s.where_clause->conditions) {
      if (c.field.starts_with('_')) reads.merged = true;
      reads.clause_at.push_back(plain_index(c.field));
    }
  }
  if (ordered) {
    reads.order_at = plain_index(s.order_by->field);
    if (s.order_by->field.starts_with('_')) reads.merged = true;
  }
  if (reads.merged) reads.plain.clear();
  return reads;
}

// Pairs every FROM row with the JOIN rows of its key and keeps the pairs the WHERE clause
// lets through: folded into `aggregates` when there are any, else as rows in memory.kept
// (when ordered, the best rows up to the statement's cut; else the first ones).
DbResult<void> pair_join_rows(const SelectStatement& s, const JoinReads& reads, bool ordered,
                              query::AggregateColumns* aggregates, ReadScratch::Memory& memory) {
  JoinSide& left = memory.left;
  JoinSide& right = memory.right;
  const std::optional<uint64_t> bound = rows_before_cut(s, aggregates != nullptr);
  const KeyThenSeq before{ordered && s.order_by->descending};
  const size_t width = reads.plain.size();
  auto merged_value = [&](size_t l, size_t r, size_t field) -> const json* {
    const auto& from = left.fields[l * width + field];
    if (from) return &*from;
    const auto& other = right.fields[r * width + field];
    return other ? &*other : nullptr;
  };
  std::vector<JoinedRow>& kept = memory.kept;
  std::vector<size_t>& candidates = memory.candidates;
  uint64_t seq = 0;
  for (size_t l = 0; l < left.size(); ++l) {
    memory.index.candidates(left.keys[l], candidates);
    for (const size_t r : candidates) {
      if (!query::join_values_equal(&left.keys[l], &right.keys[r])) continue;
      std::optional<json> merged;
      if (reads.merged) {
        auto from = left.row(l);
        if (!from) return std::unexpected(from.error());
        auto other = right.row(r);
        if (!other) return std::unexpected(other.error());
        merged = query::merge_rows(**from, **other);
        if (s.where_clause && !clause_holds(*merged, *s.where_clause)) continue;
      } else if (s.where_clause &&
                 !clause_holds_on(*s.where_clause, [&](size_t i) { return merged_value(l, r, reads.clause_at[i]); })) {
        continue;
      }
      if (aggregates) {
        for (size_t i = 0; i < aggregates->size(); ++i) {
          const std::string& field = reads.aggregate_fields[i];
          aggregates->fold(i).add(field.empty() ? nullptr : util::member_of(*merged, field, util::FieldMatch::IgnoringCase));
        }
        continue;
      }
      JoinedRow row{std::string(), seq++, l, r};
      if (ordered) {
        row.key = value_sort_key(merged ? util::member_of(*merged, s.order_by->field, util::FieldMatch::Exact)
                                        : merged_value(l, r, reads.order_at));
        util::keep_best(kept, std::move(row), bound, before);
        continue;
      }
      if (bound && kept.size() >= *bound) return {};
      kept.push_back(std::move(row));
    }
  }
  return {};
}

// The answer of a join without aggregates: the kept pairs that OFFSET and LIMIT leave, their
// cells straight from the pairs' stored texts, in one text.
DbResult<std::string> joined_rows_answer(const SelectStatement& s, ReadScratch::Memory& memory) {
  const std::vector<JoinedRow>& kept = memory.kept;
  const auto [offset, end] = offset_window(s, kept.size());
  if (end == offset) return "No data in table '" + s.table + "'.";
  CellTable& table = memory.table;
  JoinedCells cells(table);
  for (size_t i = offset; i < end; ++i) {
    if (auto added = cells.add(memory.left.text(kept[i].left), memory.right.text(kept[i].right)); !added) {
      return std::unexpected(added.error());
    }
  }
  std::string answer = fmt::format("{} row(s) returned.\n", end - offset);
  append_table(answer, table);
  return answer;
}

DbResult<std::string> select_joined_in(Database& database, const SelectStatement& s, ReadScratch::Memory& memory) {
  const JoinClause& join = *s.join;
  const bool aggregate = query::has_aggregate_column(s.columns);
  const bool ordered = !aggregate && s.order_by.has_value();
  query::AggregateColumns aggregates(aggregate ? s.columns : std::vector<std::string>{});
  const JoinReads reads = plan_join_reads(s, aggregates, ordered);

  if (auto read = read_join_side(database, s.table, join.left_field, reads.plain, memory.left); !read) {
    return std::unexpected(read.error());
  }
  if (auto read = read_join_side(database, join.table, join.right_field, reads.plain, memory.right); !read) {
    return std::unexpected(read.error());
  }
  for (size_t i = 0; i < memory.right.size(); ++i) memory.index.add(memory.right.keys[i], i);

  if (auto paired = pair_join_rows(s, reads, ordered, aggregate ? &aggregates : nullptr, memory); !paired) {
    return std::unexpected(paired.error());
  }
  if (aggregate) return aggregate_answer(aggregates);
  if (ordered) std::sort(memory.kept.begin(), memory.kept.end(), KeyThenSeq{s.order_by->descending});
  return joined_rows_answer(s, memory);
}

}  // namespace

DbResult<std::string> select_joined(Database& database, const SelectStatement& s, ReadScratch& scratch) {
  ReadScratch::Memory& memory = scratch.memory();
  auto answer = select_joined_in(database, s, memory);
  memory.clear();  // the values the rows held go now; the lists keep their room
  scratch.release_if_large();
  return answer;
}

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
  const std::optional<uint64_t> bound = rows_before_cut(s, aggregate);
  const KeyThenSeq before{descending};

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

  if (aggregate) return aggregate_answer(aggregates);
  if (ordered) std::sort(kept.begin(), kept.end(), before);
  const auto [offset, end] = offset_window(s, kept.size());
  if (end == offset) return "No data in table '" + s.table + "'.";
  // The answer's cells come straight from the kept rows' texts, into one text.
  CellTable table;
  RecordCells cells(table);
  for (size_t i = offset; i < end; ++i) {
    if (auto added = cells.add(kept[i].bytes); !added) return std::unexpected(added.error());
  }
  std::string answer = fmt::format("{} row(s) returned.\n", end - offset);
  append_table(answer, table);
  return answer;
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
