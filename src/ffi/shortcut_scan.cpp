#include "ffi/shortcut_scan.h"

#include <algorithm>
#include <optional>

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

std::string answer_head(uint64_t count) { return "{\"count\":" + std::to_string(count) + ",\"ok\":true,\"rows\":["; }

// The success answer written in place: the rows go straight into the answer, after room
// for its head, whose length only depends on the count's digits. When the count turns out
// to have another number of digits than expected, the rows are moved once to fit.
class AnswerText {
 public:
  AnswerText(uint64_t expected_count, size_t expected_row_bytes) : room_(answer_head(expected_count).size()) {
    util::reserve_more(text_, room_ + expected_row_bytes + 2);
    text_.append(room_, ' ');
  }
  void add_row(std::string_view row) {
    if (count_++ != 0) util::append_large(text_, ",");
    util::append_large(text_, row);
  }
  // Appends a row and tells whether it is in the writer's form (as is_canonical_json),
  // copying and checking it in one pass.
  bool add_checked_row(std::string_view row) {
    const size_t comma = count_++ != 0 ? 1 : 0;
    if (text_.capacity() - text_.size() < comma + row.size()) util::reserve_more(text_, comma + row.size());
    const size_t at = text_.size();
    bool canonical = false;
    text_.resize_and_overwrite(at + comma + row.size(), [&](char* data, size_t size) {
      if (comma != 0) data[at] = ',';
      canonical = util::copy_and_check_json(row, data + at + comma);
      return size;
    });
    return canonical;
  }
  // Takes back the row added last.
  void drop_last(size_t row_size) {
    text_.resize(text_.size() - row_size - (count_ > 1 ? 1 : 0));
    --count_;
  }
  uint64_t count() const { return count_; }
  size_t row_bytes() const { return text_.size() - room_; }
  std::string finish() {
    const std::string head = answer_head(count_);
    text_.replace(0, room_, head);  // in place when the lengths agree
    util::append_large(text_, "]}");
    return std::move(text_);
  }

 private:
  size_t room_;
  std::string text_;
  uint64_t count_ = 0;
};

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
  std::string arena;  // ORDER BY without LIMIT: the kept rows' bytes in read order
  std::vector<KeptRow> kept;
  // The last whole-table read (no WHERE, ORDER BY or LIMIT): its row count and bytes, the
  // room the next one is given, so that a repeated read writes its answer without growing it.
  uint64_t whole_count = 0;
  size_t whole_bytes = 0;

  size_t held() const { return arena.capacity() + kept.capacity() * sizeof(KeptRow); }
};

ShortcutScratch::ShortcutScratch() = default;
ShortcutScratch::~ShortcutScratch() = default;

ShortcutScratch::Memory& ShortcutScratch::memory() {
  if (!memory_) memory_ = std::make_unique<Memory>();
  memory_->arena.clear();
  memory_->kept.clear();
  return *memory_;
}

void ShortcutScratch::release_if_large() {
  constexpr size_t kKeptBytes = size_t{64} << 20;
  if (!memory_ || memory_->held() <= kKeptBytes) return;
  memory_->arena = std::string();
  memory_->kept = std::vector<KeptRow>();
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
  std::vector<KeptRow>& kept = memory.kept;  // ORDER BY: a heap with the worst row on top while a LIMIT bounds it
  std::string& arena = memory.arena;
  const bool whole_table = conditions.empty() && !query.order_field && !limit;
  // Rows in read order go straight into the answer; ordered rows once they are all known.
  std::optional<AnswerText> answer;
  if (!query.order_field) {
    answer.emplace(whole_table ? memory.whole_count : 0, whole_table ? memory.whole_bytes : 0);
  }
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
      // Nothing to read from the row: whether it is JSON is all that counts. It is checked
      // as it is copied into the answer.
      if (conditions.empty() && answer->add_checked_row(bytes)) {
        return limit && answer->count() >= *limit ? Database::ReadStep::TakeAndStop : Database::ReadStep::Take;
      }
      if (conditions.empty()) answer->drop_last(bytes.size());
      auto text = shown(bytes, whole);
      if (!text) return Database::ReadStep::NotJson;
      if (!conditions.empty()) return Database::ReadStep::Take;  // pieces without an operator hold for no row
      answer->add_row(*text);
      return limit && answer->count() >= *limit ? Database::ReadStep::TakeAndStop : Database::ReadStep::Take;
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
      answer->add_row(*text);
      return limit && answer->count() >= *limit ? Database::ReadStep::TakeAndStop : Database::ReadStep::Take;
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
    auto text_of = [&](const KeptRow& row) {
      return limit ? std::string_view(row.bytes) : std::string_view(arena).substr(row.offset, row.length);
    };
    size_t bytes = kept.size();
    for (const auto& row : kept) bytes += text_of(row).size();
    answer.emplace(kept.size(), bytes);
    for (const auto& row : kept) answer->add_row(text_of(row));
  } else if (whole_table) {
    memory.whole_count = answer->count();
    memory.whole_bytes = answer->row_bytes();
  }
  scratch.release_if_large();
  return answer->finish();
}

}  // namespace norvane::ffi
