// DbHandle: what the opaque C handle points to. Owns the disk Database (present on every
// handle, RAM handles included), the path given at open, the optional RAM store, the
// model stores (opened on first use), the stream subscriptions and the per-handle error
// slots. Every export that takes a handle runs under its `call_mutex` (taken by the
// export guard), so threads may share a handle; calls on it then run one at a time.
//
// `records_for` is the one place that decides which engine serves a table's records.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cli/read_scratch.h"
#include "ffi/shortcut_scan.h"
#include "storage/database/database.h"
#include "storage/db_error.h"
#include "storage/ram/ram_store.h"
#include "storage/record_store.h"
#include "util/spinning_mutex.h"

struct NorvaneHandle;

namespace norvane::graph {
class GraphStore;
}
namespace norvane::vector {
class VectorStore;
}
namespace norvane::timeseries {
class TimeSeriesStore;
}
namespace norvane::streaming {
class StreamStore;
}

namespace norvane::ffi {

// A handle's stream subscription: where its next poll starts.
struct Subscription {
  std::string topic;
  std::optional<std::string> consumer_group;
  uint64_t start_offset = 0;  // UINT64_MAX: the latest message
};

// The engine that serves one table's records, and how its failures reach the last error.
struct TableRecords {
  storage::RecordStore& store;
  bool from_ram;
  // A disk error is stored classified (a coded record); a RAM store error as its text.
  void report(const storage::DbError& error) const;
};

struct DbHandle {
  DbHandle(std::unique_ptr<storage::Database> db, std::string path_text);
  ~DbHandle();
  DbHandle(const DbHandle&) = delete;
  DbHandle& operator=(const DbHandle&) = delete;

  // Declaration order is destruction order: the Database (which syncs and closes) first.
  std::unique_ptr<storage::Database> database;
  std::string path;
  std::unique_ptr<vector::VectorStore> vector_slot;
  std::unique_ptr<timeseries::TimeSeriesStore> timeseries_slot;
  std::unique_ptr<graph::GraphStore> graph_slot;
  std::unique_ptr<streaming::StreamStore> stream_slot;
  std::unique_ptr<storage::RamStore> ram_store;
  // Opened as a RAM database: its RAM store serves every table. On any other handle the
  // RAM store (made by the RAM table exports) serves only the tables it holds.
  bool ram_database = false;
  std::map<uint64_t, Subscription> subscriptions;
  uint64_t next_subscription_id = 0;
  std::mutex last_error_mutex;
  std::optional<std::string> last_error;
  std::mutex last_error_text_mutex;
  std::optional<std::string> last_error_text;
  bool auto_create_tables = true;
  ShortcutScratch shortcut_scratch;       // kept between SELECT shortcut reads
  cli::ReadScratch statement_scratch;     // kept between statement reads
  // Held by the export guard for the whole of every call on this handle; close takes it
  // once, after the handle left the open set, so that a call already inside finishes first.
  // Threads that share the handle take it in turn call after call: it waits by spinning
  // before it sleeps, so a turn costs no system call.
  util::SpinningMutex call_mutex;

  // The record store of `table`: a RAM database's RAM store; on any other handle the RAM
  // store when its table map holds the name now, else the disk database.
  TableRecords records_for(std::string_view table);
  // The RAM store, made on first use ("default", limit chosen from the machine's memory).
  storage::RamStore& ram_store_on_demand();

  // The model stores, each opened (directory made, files loaded) on first use beside the
  // database file. Opening never fails: a store that cannot use its directory works in
  // memory and reports its failed writes.
  vector::VectorStore& vector_store();
  timeseries::TimeSeriesStore& timeseries_store();
  graph::GraphStore& graph_store();
  streaming::StreamStore& stream_store();
  // Makes every open model store durable (the time-series point batch written, logs,
  // files and names forced), or says why one could not (the first failure's message
  // text); what was not forced stays owed to the next sync.
  std::expected<void, std::string> sync_model_stores();
  // Syncs at the host's request (norvane_sync, norvane_close): the model stores, then the
  // database, whichever fails first; a failure goes to the last error, the database's
  // winning when both fail.
  void sync_for_host();
  // The directory beside the database file that holds the store `name` ("_graph", ...);
  // the store makes it.
  std::string store_directory(std::string_view name) const;
};

// The handle pointer a host holds, registered as open; nullptr (the handle closed, the last
// error set) when it cannot be registered.
NorvaneHandle* to_c_handle(std::unique_ptr<DbHandle> handle);
// The handle behind a pointer that passed `check_handle`.
DbHandle* from_c_handle(NorvaneHandle* handle);
// Takes ownership back (for close) after removing it from the open handles; nullptr for
// anything that is not an open handle (a second close included).
std::unique_ptr<DbHandle> take_back_c_handle(NorvaneHandle* handle);

// The RAM store name of a path: its last component without the final extension
// ("app.nvx" -> "app", ".hidden" stays), "ram_db" when there is no last component.
std::string ram_store_name(const std::string& path);
// "Vector", "Time-Series", "Graph" or "Streaming" for the first model store the handle
// has opened (in that order), else "Disk".
std::string model_store_engine_name(const DbHandle& handle);

// The default RAM limit chosen from the machine's physical memory.
uint64_t default_ram_limit();

}  // namespace norvane::ffi
