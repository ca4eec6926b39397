#include "ffi/shortcut_scan.h"

#include <algorithm>

#include "storage/database/record_key.h"
#include "util/json_canonical.h"
#include "util/json_fields.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/keep_best.h"
#include "util/large_buffer.h"

namespace norvane::ffi {
namespace {

using nlohmann::json;
using storage::Database;

// A row kept for ORDER BY. With a LIMIT only the best few are held, each with its own
// copy; without one every matching row is kept, its bytes appended to one shared arena.
struct KeptRow {
  double key = 0;
  uint64_t seq = 0;  // read order, which breaks ties
  std::string bytes;
  size_t offset = 0, length = 0;  // in the arena
};

std::string success_answer(const util::ChunkedText& rows, uint64_t count) {
  const std::string head = "{\"count\":" + std::to_string(count) + ",\"ok\":true,\"rows\":[";
  std::string out;
  util::reserve_more(out, head.size() + rows.size() + 2);
  out += head;
  rows.copy_to(out);
  out += "]}";
  return out;
}

// Engine tables hold rows that are no records; they keep the whole-table path.
std::string answer_from_whole_table(Database& database, const ShortcutQuery& query, std::string& error_text) {
  auto rows = database.query(query.table);
  if (!rows) {
    error_text = rows.error().to_string();
    return shortcut_failure_json(error_text);
  }
  apply_shortcut(query, *rows);
  return shortcut_success_json(*rows);
}

}  // namespace

struct ShortcutScratch::Memory {
  util::ChunkedText rows;  // the returned rows, comma-separated, in answer order
  std::string arena;  // ORDER BY without LIMIT: the kept rows' bytes in read order
  std::vector<KeptRow> kept;

  size_t held() const { return rows.held() + arena.capacity() + kept.capacity() * sizeof(KeptRow); }
};

ShortcutScratch::ShortcutScratch() = default;
ShortcutScratch::~ShortcutScratch() = default;

ShortcutScratch::Memory& ShortcutScratch::memory() {
  if (!memory_) memory_ = std::make_unique<Memory>();
  memory_->rows.clear();
  memory_->arena.clear();
  memory_->kept.clear();
  return *memory_;
}

void ShortcutScratch::release_if_large() {
  constexpr size_t kKeptBytes = size_t{64} << 20;
  if (!memory_ || memory_->held() <= kKeptBytes) return;
  memory_->rows.release_beyond(kKeptBytes);
  if (memory_->held() > kKeptBytes) {
    memory_->arena = std::string();
    memory_->kept = std::vector<KeptRow>();
  }
}

std::string answer_select_shortcut(Database& database, const ShortcutQuery& query, std::string& error_text,
                                   ShortcutScratch& scratch) {
  if (storage::is_engine_table(query.table)) return answer_from_whole_table(database, query, error_text);

  std::vector<ShortcutCondition> conditions;
  std::vector<util::WantedField> wanted;
  std::vector<size_t> condition_field;  // index into `wanted` per condition
  auto want = [&](const std::string& name) {
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (wanted[i].name == name) return i;
    }
    wanted.push_back({name, util::FieldMatch::Exact});
    return wanted.size() - 1;
  };
  for (const auto& text : query.conditions) {
    conditions.push_back(compile_condition(text));
    condition_field.push_back(conditions.back().usable ? want(conditions.back().field) : SIZE_MAX);
  }
  const size_t order_field = query.order_field ? want(*query.order_field) : SIZE_MAX;
  const bool ascending = query.ascending;
  const std::optional<uint64_t> limit = query.limit;
  // Whether `a` goes before `b`: by key, then in read order (a stable sort).
  auto before = [ascending](const KeptRow& a, const KeptRow& b) {
    if (a.key != b.key) return ascending ? a.key < b.key : a.key > b.key;
    return a.seq < b.seq;
  };

  util::JsonFieldReader reader;
  std::vector<std::optional<json>> values;
  ShortcutScratch::Memory& memory = scratch.memory();
  util::ChunkedText& rows = memory.rows;
  std::vector<KeptRow>& kept = memory.kept;  // ORDER BY: a heap with the worst row on top while a LIMIT bounds it
  std::string& arena = memory.arena;
  uint64_t count = 0;
  auto add_row = [&](std::string_view bytes) {
    if (count++ != 0) rows.append(",");
    rows.append(bytes);
  };
  uint64_t seq = 0;
  std::string rewritten;
  // A returned row shows as the writer writes it: its stored bytes when they are already
  // that text (as insert and update store them), else the parsed row written again.
  auto shown = [&](std::string_view bytes, const std::optional<json>& whole) -> std::optional<std::string_view> {
    if (!whole && util::is_canonical_json(bytes)) return bytes;
    if (whole) {
      rewritten = util::to_json_text(*whole);
    } else {
      auto parsed = util::parse_json(bytes);
      if (!parsed) return std::nullopt;
      rewritten = util::to_json_text(*parsed);
    }
    return std::string_view(rewritten);
  };
  auto read = database.read_table(query.table, [&](std::string_view, std::string_view bytes) {
    if (limit && *limit == 0) return Database::ReadStep::Stop;
    std::optional<json> whole;
    if (wanted.empty()) {
      // Nothing to read from the row: whether it is JSON is all that counts.
      auto text = shown(bytes, whole);
      if (!text) return Database::ReadStep::NotJson;
      if (!conditions.empty()) return Database::ReadStep::Take;  // pieces without an operator hold for no row
      add_row(*text);
      return limit && count >= *limit ? Database::ReadStep::TakeAndStop : Database::ReadStep::Take;
    }
    if (!reader.read(bytes, wanted, values)) {
      auto parsed = util::parse_json(bytes);
      if (!parsed) return Database::ReadStep::NotJson;
      whole = std::move(*parsed);
      util::members_of(*whole, wanted, values);
    }
    for (size_t i = 0; i < conditions.size(); ++i) {
      const json* member = condition_field[i] == SIZE_MAX || !values[condition_field[i]] ? nullptr : &*values[condition_field[i]];
      if (!condition_holds_on(conditions[i], member)) return Database::ReadStep::Take;
    }
    if (!query.order_field) {
      auto text = shown(bytes, whole);
      if (!text) return Database::ReadStep::NotJson;
      add_row(*text);
      return limit && count >= *limit ? Database::ReadStep::TakeAndStop : Database::ReadStep::Take;
    }
    KeptRow row;
    row.seq = seq++;
    if (values[order_field] && values[order_field]->is_number()) row.key = values[order_field]->get<double>();
    if (!util::would_keep(kept, row, limit, before)) return Database::ReadStep::Take;
    auto text = shown(bytes, whole);
    if (!text) return Database::ReadStep::NotJson;
    if (limit) {
      row.bytes.assign(*text);
    } else {
      row.offset = arena.size();
      row.length = text->size();
      util::append_large(arena, *text);
    }
    util::keep_best(kept, std::move(row), limit, before);
    return Database::ReadStep::Take;
  });
  if (!read) {
    scratch.release_if_large();
    error_text = read.error().to_string();
    return shortcut_failure_json(error_text);
  }
  if (query.order_field) {
    std::sort(kept.begin(), kept.end(), before);
    for (const auto& row : kept) add_row(limit ? std::string_view(row.bytes) : std::string_view(arena).substr(row.offset, row.length));
  }
  std::string answer = success_answer(rows, count);
  scratch.release_if_large();
  return answer;
}

}  // namespace norvane::ffi
