// The table query (with the planner it consults) and the history of one record.
#include "storage/database/database.h"
#include "storage/database/scan_plan.h"
#include "util/json_reader.h"

namespace norvane::storage {

namespace {

// Only insert, update and delete have a name; any other operation gets nullptr, and `get_history`
// skips it.
const char* history_op_name(WalOp op) {
  switch (op) {
    case WalOp::Insert: return "INSERT";
    case WalOp::Update: return "UPDATE";
    case WalOp::Delete: return "DELETE";
    default: return nullptr;
  }
}

// Both an absent value and an unparsable value become JSON null.
nlohmann::json json_or_null(const std::optional<std::string>& bytes) {
  if (!bytes) return nullptr;
  auto parsed = util::parse_json(*bytes);
  return parsed ? std::move(*parsed) : nlohmann::json(nullptr);
}

}  // namespace

DbResult<std::vector<nlohmann::json>> Database::query(std::string_view table,
                                                      std::optional<std::chrono::nanoseconds> timeout) {
  const auto started = std::chrono::steady_clock::now();
  // Without statistics or candidate indexes the plan is always a table scan.
  const ScanPlan plan = ScanPlan::table_scan({}, table, {}, std::nullopt);
  std::vector<nlohmann::json> values;
  bool timed_out = false;
  auto scanned = scan_records(plan.table, [&](std::string_view, std::string_view bytes) {
    // The timeout is checked before each record is taken, so an expired scan stops at once and the
    // values gathered so far are discarded.
    if (timeout && std::chrono::steady_clock::now() - started > *timeout) {
      timed_out = true;
      return false;
    }
    // Records that do not parse are skipped without an error.
    if (auto parsed = util::parse_json(bytes)) values.push_back(std::move(*parsed));
    return true;
  });
  if (!scanned) return std::unexpected(scanned.error());
  if (timed_out) return std::unexpected(DbError::validation("Query timeout exceeded: " + duration_text(*timeout)));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  // The duration is split into whole seconds and leftover nanoseconds: 1,500,000,000 ns is
  // recorded as 1 s and 500,000,000 ns.
  monitor_.record_query("SELECT * FROM " + std::string(table), static_cast<uint64_t>(ns / 1'000'000'000),
                        static_cast<uint32_t>(ns % 1'000'000'000), values.size(), values.size());
  return values;
}

std::vector<nlohmann::json> Database::get_history(std::string_view table, std::string_view id) const {
  std::vector<nlohmann::json> history;
  // The log is read while `wal_mutex_` is held. With no log, or a failed read, the result is an
  // empty list rather than an error.
  std::lock_guard lock(wal_mutex_);
  if (!wal_) return history;
  auto entries = wal_->read_all();
  if (!entries) return history;
  for (const auto& e : *entries) {
    const char* op = history_op_name(e.op);
    // Entries stay in the order `read_all` returns them, filtered to this table and id.
    if (op == nullptr || e.table != table || e.key != id) continue;
    nlohmann::json entry = nlohmann::json::object();
    entry["data"] = json_or_null(e.value);
    entry["lsn"] = e.lsn;
    entry["op"] = op;
    entry["prev_data"] = json_or_null(e.old_value);
    history.push_back(std::move(entry));
  }
  return history;
}

TableRowsReader Database::table_rows_reader() {
  // The reader captures `this` and calls `query` with no timeout, so it must not outlive the
  // `Database`.
  return [this](std::string_view table) { return query(table); };
}

}  // namespace norvane::storage
