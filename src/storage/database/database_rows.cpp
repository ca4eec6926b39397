// Row access: the low-level write every engine write goes through, the reads of one
// record and the scan of one table.
#include <cstdio>

#include "storage/database/database.h"
#include "storage/database/record_key.h"
#include "util/json_canonical.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace norvane::storage {

namespace {

using Clock = std::chrono::steady_clock;

// Writes "⏱️  put:<table> took <n> ms" to standard error when the write, failed or not,
// took more than 100 ms.
class SlowWriteNotice {
 public:
  explicit SlowWriteNotice(std::string_view table) : table_(table), started_(Clock::now()) {}
  ~SlowWriteNotice() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
    if (ms > 100) {
      std::fprintf(stderr, "⏱️  put:%.*s took %lld ms\n", static_cast<int>(table_.size()), table_.data(),
                   static_cast<long long>(ms));
    }
  }
  SlowWriteNotice(const SlowWriteNotice&) = delete;
  SlowWriteNotice& operator=(const SlowWriteNotice&) = delete;
  Clock::time_point started() const { return started_; }

 private:
  std::string_view table_;
  Clock::time_point started_;
};

}  // namespace

// Marks the write state changed before the insert, so a failed insert still counts as a change; an
// empty value is what the replay passes for a delete and what withdraws a posting.
DbResult<void> Database::insert_into_tree(std::string_view key, std::string_view value, btree::PageSource source) {
  write_state_.something_changed();
  auto inserted = btree_.insert(file_, key, value, source);
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

void Database::record_put(std::string_view table, Clock::duration elapsed, uint64_t rows) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const std::string label = "PUT " + std::string(table);
  // Logs one monitor entry per row, each carrying the whole batch's elapsed time split into
  // seconds and nanoseconds: 1,250,000,000 ns becomes 1 s and 250,000,000 ns. A batch of zero rows
  // records nothing.
  for (uint64_t i = 0; i < rows; ++i) {
    monitor_.record_query(label, static_cast<uint64_t>(ns / 1'000'000'000), static_cast<uint32_t>(ns % 1'000'000'000),
                          1, 1);
  }
}

DbResult<void> Database::put(std::string_view table, std::string_view id, std::string_view value) {
  // A single write goes through put_rows, so it gets the same checks, timing and logging as a
  // batch.
  const RowWrite row{id, value};
  return put_rows(table, std::span(&row, 1));
}

DbResult<void> Database::put_rows(std::string_view table, std::span<const RowWrite> rows) {
  // Created first, so its timing covers the refusals below as well as the apply, and its
  // destructor reports a slow write on every return, failed or not.
  SlowWriteNotice notice(table);
  if (auto writable = check_writable(); !writable) return writable;
  // The table becomes known, also when the write fails (as an insert's table does).
  if (auto admitted = admit_table(table); !admitted) return std::unexpected(admitted.error());
  // Everything that could refuse a row is checked before the first log record exists.
  for (const auto& row : rows) {
    // Every row is checked before any is staged: a bad key in the third row refuses the whole
    // batch with nothing logged or written.
    if (auto k = check_record_key(table, row.id); !k) return k;
    if (auto v = check_value_size(row.value.size()); !v) return v;
  }
  WriteSet writes;
  for (const auto& row : rows) {
    auto before = stored_value_for_undo(table, row.id);
    if (!before) return std::unexpected(before.error());
    WalEntryView entry;
    entry.table = table;
    entry.key = row.id;
    entry.value = row.value;
    writes.add_logged(entry, row.value, std::move(*before));
    note_metadata_rows(writes, table, row.id);
  }
  if (auto applied = apply_writes(writes); !applied) return applied;
  // Reached only after a successful apply, so a failed put is never counted by the monitor, though
  // a slow one is still reported.
  record_put(table, Clock::now() - notice.started(), rows.size());
  return {};
}

DbResult<std::optional<std::string>> Database::get_raw(std::string_view table, std::string_view id) const {
  return btree_.get(file_, record_key(table, id));
}

DbResult<std::optional<nlohmann::json>> Database::get(std::string_view table, std::string_view id) const {
  auto raw = get_raw(table, id);
  if (!raw) return std::unexpected(raw.error());
  // A missing record and an empty stored value both read as absent; an empty value is how a delete
  // is stored.
  if (!*raw || (*raw)->empty()) return std::optional<nlohmann::json>{};
  auto parsed = util::parse_json(**raw);
  if (!parsed) return std::unexpected(DbError::json(parsed.error()));
  return std::optional<nlohmann::json>(std::move(*parsed));
}

DbResult<std::optional<std::string>> Database::get_text(std::string_view table, std::string_view id) const {
  auto raw = get_raw(table, id);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw || (*raw)->empty()) return std::optional<std::string>{};
  // Canonical JSON in a user table is returned as stored, with no parse; engine-table rows are
  // always parsed and written out again.
  if (!is_engine_table(table) && util::is_canonical_json(**raw)) return raw;
  auto parsed = util::parse_json(**raw);
  if (!parsed) return std::unexpected(DbError::json(parsed.error()));
  return std::optional<std::string>(util::to_json_text(*parsed));
}

DbResult<std::vector<std::pair<std::string, std::string>>> Database::scan_table(std::string_view table) const {
  std::vector<std::pair<std::string, std::string>> rows;
  // Returning true keeps the scan going, so every row is gathered in the order scan_records yields
  // it.
  auto scanned = scan_records(table, [&](std::string_view id, std::string_view bytes) {
    rows.emplace_back(id, bytes);
    return true;
  });
  // A failed scan returns only the error: any rows gathered before the failure are dropped.
  if (!scanned) return std::unexpected(scanned.error());
  return rows;
}

std::vector<std::string> Database::list_tables() const {
  return {catalogue_.tables.begin(), catalogue_.tables.end()};
}

// A value that cannot be serialized yields nullopt instead of letting the exception escape.
std::optional<std::string> Database::old_value_json(const nlohmann::json& value) {
  try {
    return util::to_json_text(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace norvane::storage
