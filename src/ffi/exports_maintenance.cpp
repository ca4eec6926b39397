// Transaction and maintenance exports: transaction bookkeeping, log clean-up, and the
// RAM-only memory report, snapshot and restore.
#include <cmath>

#include "ffi/c_strings.h"
#include "ffi/db_handle.h"
#include "ffi/export_guard.h"
#include "ffi/last_error.h"
#include "ffi/model_exports_support.h"
#include "norvane_db.h"
#include "storage/backup/file_backup.h"
#include "storage/database/integrity_check.h"
#include "storage/ram/ram_memory_report.h"
#include "storage/ram/ram_snapshot.h"
#include "util/json_writer.h"

using namespace norvane;
using namespace norvane::ffi;

namespace {

// The RAM store of a handle, or the message that refuses the call.
std::expected<storage::RamStore*, std::string> ram_store_of(DbHandle& h) {
  // The message is shared by norvane_memory_usage, norvane_snapshot and norvane_restore.
  if (!h.ram_store) return std::unexpected(std::string("No RAM store on this handle"));
  return h.ram_store.get();
}

// Runs a snapshot operation on the handle's RAM store. The path is checked before the store, so a
// NULL path on a non-RAM handle reports "null snapshot_path". The operation's error is reported
// through its to_string().
template <class Fn>
int32_t with_snapshot_file(DbHandle& handle, const char* snapshot_path, Fn&& run) {
  const auto path = require_text(snapshot_path, "null snapshot_path");
  if (!path) return -1;
  auto store = ram_store_of(handle);
  if (!store) {
    set_last_error_message(store.error());
    return -1;
  }
  if (auto done = run(**store, *path); !done) {
    set_last_error_message(done.error().to_string());
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

NORVANE_API uint64_t norvane_begin_transaction(NorvaneHandle* handle, int32_t isolation_level) {
  return with_handle<uint64_t>(handle, kNullHandleRule, 0, [&](DbHandle& h) -> uint64_t {
    // Levels 0 to 3 are passed through, and anything else becomes 1. For example, -1 or 7 both
    // begin a transaction at level 1.
    const uint8_t level = (isolation_level >= 0 && isolation_level <= 3) ? static_cast<uint8_t>(isolation_level) : 1;
    auto txn = h.database->transactions().begin(level);
    if (!txn) {
      set_last_error(txn.error());
      // 0 is the failure value, and the engine's error is stored as the last error.
      return 0;
    }
    return txn->id;
  });
}

NORVANE_API int32_t norvane_commit_transaction(NorvaneHandle* handle, uint64_t transaction_id) {
  return with_handle<int32_t>(handle, kNullHandleRule, -1, [&](DbHandle& h) -> int32_t {
    // status_of turns the engine result into this export's status code. The same applies to abort
    // and cleanup_wal.
    return status_of(h.database->transactions().commit(transaction_id));
  });
}

NORVANE_API int32_t norvane_abort_transaction(NorvaneHandle* handle, uint64_t transaction_id) {
  return with_handle<int32_t>(handle, kNullHandleRule, -1, [&](DbHandle& h) -> int32_t {
    return status_of(h.database->transactions().abort(transaction_id));
  });
}

NORVANE_API int32_t norvane_cleanup_wal(NorvaneHandle* handle) {
  // The silent rule clears the last error first, so a bad handle answers -1 with the last error
  // empty.
  return with_handle<int32_t>(handle, silent_handle_rule(), -1, [&](DbHandle& h) -> int32_t {
    return status_of(h.database->cleanup_wal());
  });
}

NORVANE_API char* norvane_backup(NorvaneHandle* handle, const char* dest_path) {
  return with_handle<char*>(handle, silent_handle_rule(), nullptr, [&](DbHandle& h) -> char* {
    const auto dest = from_c_string(dest_path);
    // A NULL or unreadable dest_path answers nullptr without setting any message.
    if (!dest) return nullptr;
    auto bytes = storage::backup_to_file(*h.database, h.path, *dest);
    if (!bytes) {
      set_last_error(bytes.error());
      return nullptr;
    }
    // For example, a backup of 4096 bytes to "x.bak" gives
    // {"bytes":4096,"dest":"x.bak","ok":true}.
    std::string out = "{\"bytes\":" + std::to_string(*bytes) + ",\"dest\":";
    util::append_json_string(out, *dest);
    out += ",\"ok\":true}";
    return to_c_string(out);
  });
}

// The integrity check (storage/database/integrity_check.h): each fault found is one entry
// of "issues".
NORVANE_API char* norvane_verify_integrity(NorvaneHandle* handle) {
  return with_handle<char*>(handle, kNullHandleRule, nullptr, [&](DbHandle& h) -> char* {
    const storage::IntegrityReport report = storage::check_integrity(*h.database);
    std::string out = "{\"issues\":[";
    for (size_t i = 0; i < report.issues.size(); ++i) {
      if (i) out.push_back(',');
      util::append_json_string(out, report.issues[i]);
    }
    out += "],\"pages_checked\":" + std::to_string(report.pages_checked);
    out += ",\"tables_verified\":" + std::to_string(report.tables_verified);
    // report.valid() alone decides the last key. The keys are written in alphabetical order.
    out += report.valid() ? ",\"valid\":true}" : ",\"valid\":false}";
    return to_c_string(out);
  });
}

NORVANE_API char* norvane_memory_usage(NorvaneHandle* handle) {
  return with_handle<char*>(handle, kNullHandleRule, nullptr, [&](DbHandle& h) -> char* {
    auto store = ram_store_of(h);
    if (!store) {
      set_last_error_message(store.error());
      return nullptr;
    }
    const storage::MemoryReport report = storage::memory_report(**store);
    // The byte count is converted to double once, for the MB and percent divisions.
    const double e = static_cast<double>(report.estimated_bytes);
    std::string out = "{\"bytes\":" + std::to_string(report.estimated_bytes) + ",\"limit_bytes\":";
    out += report.memory_limit ? std::to_string(*report.memory_limit) : "null";
    out += ",\"mb\":";
    // The value is rounded to one decimal. For example, 5,500,000 bytes gives 5.245 MB, then
    // 52.45, which rounds to 52, giving 5.2.
    util::append_json_double(out, std::round(e / 1048576.0 * 10.0) / 10.0);
    out += ",\"percent\":";
    // An absent limit or a limit of 0 gives "percent": null, so there is no division by zero. For
    // example, 5,000,000 of 10,000,000 bytes gives 50.
    if (report.memory_limit && *report.memory_limit != 0) {
      util::append_json_double(out, e / static_cast<double>(*report.memory_limit) * 100.0);
    } else {
      out += "null";
    }
    out += "}";
    return to_c_string(out);
  });
}

NORVANE_API int32_t norvane_snapshot(NorvaneHandle* handle, const char* snapshot_path) {
  return with_handle<int32_t>(handle, kNullHandleRule, -1, [&](DbHandle& h) {
    return with_snapshot_file(h, snapshot_path, [&](storage::RamStore& store, const std::string& path) {
      // Saving also passes the database path, h.path; loading takes only the store and the
      // snapshot path.
      return storage::save_snapshot_file(store, path, h.path);
    });
  });
}

NORVANE_API int32_t norvane_restore(NorvaneHandle* handle, const char* snapshot_path) {
  return with_handle<int32_t>(handle, kNullHandleRule, -1, [&](DbHandle& h) {
    return with_snapshot_file(h, snapshot_path, [](storage::RamStore& store, const std::string& path) {
      return storage::load_snapshot_file(store, path);
    });
  });
}

}  // extern "C"
