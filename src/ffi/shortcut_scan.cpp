#include "ffi/shortcut_scan.h"

#include <algorithm>

#include "storage/database/record_key.h"
#include "util/json_fields.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/keep_best.h"

namespace norvane::ffi {
namespace {

using nlohmann::json;
using storage::Database;

struct KeptRow {
  double key = 0;
  uint64_t seq = 0;  // read order, which breaks ties
  std::string bytes;
};

std::string success_prefix(size_t count) { return "{\"count\":" + std::to_string(count) + ",\"ok\":true,\"rows\":["; }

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

std::string answer_select_shortcut(Database& database, const ShortcutQuery& query, std::string& error_text) {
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
  std::vector<KeptRow> kept;  // a heap with the worst row on top while a LIMIT bounds it
  uint64_t seq = 0;
  auto read = database.read_table(query.table, [&](std::string_view, std::string_view bytes) {
    if (limit && *limit == 0) return Database::ReadStep::Stop;
    std::optional<json> whole;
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
    KeptRow row;
    row.seq = seq++;
    if (order_field != SIZE_MAX && values[order_field] && values[order_field]->is_number()) {
      row.key = values[order_field]->get<double>();
    }
    // Stored records are the writer's compact text, which is what the answer shows.
    row.bytes = whole ? util::to_json_text(*whole) : std::string(bytes);
    if (!query.order_field) {
      kept.push_back(std::move(row));
      return limit && kept.size() >= *limit ? Database::ReadStep::TakeAndStop : Database::ReadStep::Take;
    }
    util::keep_best(kept, std::move(row), limit, before);
    return Database::ReadStep::Take;
  });
  if (!read) {
    error_text = read.error().to_string();
    return shortcut_failure_json(error_text);
  }
  if (query.order_field) std::sort(kept.begin(), kept.end(), before);

  size_t total = 0;
  for (const auto& row : kept) total += row.bytes.size() + 1;
  std::string out = success_prefix(kept.size());
  out.reserve(out.size() + total + 2);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back(',');
    out.append(kept[i].bytes);
  }
  out += "]}";
  return out;
}

}  // namespace norvane::ffi
