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
std::expected<std::string, std::string> answer_from_whole_table(Database& database, const ShortcutQuery& query) {
  auto rows = database.query(query.table);
  if (!rows) return std::unexpected(rows.error().to_string());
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

namespace {

// The order ORDER BY gives the rows: by key, then in read order (a stable sort).
struct RowOrder {
  bool ascending;
  bool operator()(const KeptRow& a, const KeptRow& b) const {
    if (a.key != b.key) return ascending ? a.key < b.key : a.key > b.key;
    return a.seq < b.seq;
  }
};

// One shortcut read of a table: the fields its WHERE and ORDER BY name, read out of each
// stored row, the rows it keeps and the answer it writes.
class ShortcutRead {
 public:
  ShortcutRead(const ShortcutQuery& query, ShortcutScratch::Memory& memory)
      : query_(query), memory_(memory), order_{query.ascending}, limit_(query.limit) {
    for (const auto& text : query.conditions) {
      conditions_.push_back(compile_condition(text));
      condition_field_.push_back(conditions_.back().usable ? want(conditions_.back().field) : SIZE_MAX);
    }
    order_field_ = query.order_field ? want(*query.order_field) : SIZE_MAX;
    whole_table_ = conditions_.empty() && !query.order_field && !limit_;
    // Rows in read order go straight into the answer; ordered rows once they are all known.
    if (!query.order_field) {
      answer_.emplace(whole_table_ ? memory.whole_count : 0, whole_table_ ? memory.whole_bytes : 0);
    }
  }

  // One stored row of the table.
  Database::ReadStep take(std::string_view bytes) {
    if (limit_ && *limit_ == 0) return Database::ReadStep::Stop;
    if (wanted_.empty()) return take_unread(bytes);
    std::optional<json> whole;
    if (!reader_.read(bytes, wanted_, values_)) {
      auto parsed = util::parse_json(bytes);
      if (!parsed) return Database::ReadStep::NotJson;
      whole = std::move(*parsed);
      util::members_of(*whole, wanted_, values_);
    }
    if (!matches()) return Database::ReadStep::Take;
    if (!query_.order_field) return add_in_read_order(bytes, whole);
    return keep_ordered(bytes, whole);
  }

  // The answer, once every row was taken.
  std::string finish() {
    if (query_.order_field) {
      std::sort(memory_.kept.begin(), memory_.kept.end(), order_);
      size_t bytes = memory_.kept.size();
      for (const auto& row : memory_.kept) bytes += text_of(row).size();
      answer_.emplace(memory_.kept.size(), bytes);
      for (const auto& row : memory_.kept) answer_->add_row(text_of(row));
    } else if (whole_table_) {
      memory_.whole_count = answer_->count();
      memory_.whole_bytes = answer_->row_bytes();
    }
    return answer_->finish();
  }

 private:
  // The index of the field `name` among the wanted ones, added when new.
  size_t want(const std::string& name) {
    for (size_t i = 0; i < wanted_.size(); ++i) {
      if (wanted_[i].name == name) return i;
    }
    wanted_.push_back({name, util::FieldMatch::Exact});
    return wanted_.size() - 1;
  }

  bool matches() const {
    for (size_t i = 0; i < conditions_.size(); ++i) {
      const size_t field = condition_field_[i];
      const json* member = field == SIZE_MAX || !values_[field] ? nullptr : &*values_[field];
      if (!condition_holds_on(conditions_[i], member)) return false;
    }
    return true;
  }

  // A returned row shows as the writer writes it: its stored bytes when they are already
  // that text (as insert and update store them), else the parsed row written again.
  std::optional<std::string_view> shown(std::string_view bytes, const std::optional<json>& whole) {
    if (!whole && util::is_canonical_json(bytes)) return bytes;
    if (whole) {
      rewritten_ = util::to_json_text(*whole);
    } else {
      auto parsed = util::parse_json(bytes);
      if (!parsed) return std::nullopt;
      rewritten_ = util::to_json_text(*parsed);
    }
    return std::string_view(rewritten_);
  }

  // A row with no field to read: whether it is JSON is all that counts. It is checked as
  // it is copied into the answer.
  Database::ReadStep take_unread(std::string_view bytes) {
    const bool every_row = conditions_.empty();
    if (every_row && answer_->add_checked_row(bytes)) return taken_in_read_order();
    if (every_row) answer_->drop_last(bytes.size());
    auto text = shown(bytes, std::nullopt);
    if (!text) return Database::ReadStep::NotJson;
    if (!every_row) return Database::ReadStep::Take;  // pieces without an operator hold for no row
    answer_->add_row(*text);
    return taken_in_read_order();
  }

  Database::ReadStep add_in_read_order(std::string_view bytes, const std::optional<json>& whole) {
    auto text = shown(bytes, whole);
    if (!text) return Database::ReadStep::NotJson;
    answer_->add_row(*text);
    return taken_in_read_order();
  }

  // Without ORDER BY, a LIMIT ends the read once it is reached.
  Database::ReadStep taken_in_read_order() const {
    return limit_ && answer_->count() >= *limit_ ? Database::ReadStep::TakeAndStop : Database::ReadStep::Take;
  }

  // ORDER BY: the row is kept while it is among the best (a heap with the worst on top while
  // a LIMIT bounds it), its bytes copied only then.
  Database::ReadStep keep_ordered(std::string_view bytes, const std::optional<json>& whole) {
    KeptRow row;
    row.seq = seq_++;
    const std::optional<json>& key = values_[order_field_];
    if (key && key->is_number()) row.key = key->get<double>();
    if (!util::would_keep(memory_.kept, row, limit_, order_)) return Database::ReadStep::Take;
    auto text = shown(bytes, whole);
    if (!text) return Database::ReadStep::NotJson;
    if (limit_) {
      row.bytes.assign(*text);
    } else {
      row.offset = memory_.arena.size();
      row.length = text->size();
      util::append_large(memory_.arena, *text);
    }
    util::keep_best(memory_.kept, std::move(row), limit_, order_);
    return Database::ReadStep::Take;
  }

  std::string_view text_of(const KeptRow& row) const {
    return limit_ ? std::string_view(row.bytes) : std::string_view(memory_.arena).substr(row.offset, row.length);
  }

  const ShortcutQuery& query_;
  ShortcutScratch::Memory& memory_;
  const RowOrder order_;
  const std::optional<uint64_t> limit_;
  std::vector<ShortcutCondition> conditions_;
  std::vector<util::WantedField> wanted_;
  std::vector<size_t> condition_field_;  // index into `wanted_` per condition
  size_t order_field_ = SIZE_MAX;
  bool whole_table_ = false;
  util::JsonFieldReader reader_;
  std::vector<std::optional<json>> values_;
  std::optional<AnswerText> answer_;
  uint64_t seq_ = 0;
  std::string rewritten_;
};

}  // namespace

std::expected<std::string, std::string> answer_select_shortcut(Database& database, const ShortcutQuery& query,
                                                               ShortcutScratch& scratch) {
  if (storage::is_engine_table(query.table)) return answer_from_whole_table(database, query);
  ShortcutRead read(query, scratch.memory());
  auto done = database.read_table(query.table,
                                  [&read](std::string_view, std::string_view bytes) { return read.take(bytes); });
  if (!done) {
    scratch.release_if_large();
    return std::unexpected(done.error().to_string());
  }
  std::string answer = read.finish();
  scratch.release_if_large();
  return answer;
}

}  // namespace norvane::ffi
