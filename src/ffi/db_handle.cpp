/*
 * Implements the object behind each opaque C handle. This covers construction, and the conversions
 * between DbHandle and NorvaneHandle that register the handle as open and unregister it. It also
 * decides whether a table's records come from the RAM store or the disk database, opens the four
 * model stores lazily, and syncs. A model store exists only after a call to its accessor, so
 * sync_model_stores and model_store_engine_name see only the stores some call has used.
 */
#include "ffi/db_handle.h"

#include <filesystem>

#include "ffi/last_error.h"
#include "ffi/live_handles.h"
#include "ffi/statement_path.h"
#include "graph/graph_store.h"
#include "streaming/stream_store.h"
#include "timeseries/timeseries_store.h"
#include "vector/vector_store.h"

namespace norvane::ffi {

// auto_create_tables reads the database header, which works only because `database` is declared,
// and so initialized, before it.
DbHandle::DbHandle(std::unique_ptr<storage::Database> db, std::string path_text)
    : database(std::move(db)), path(std::move(path_text)), auto_create_tables(database->header().auto_create_tables) {}

DbHandle::~DbHandle() = default;

void TableRecords::report(const storage::DbError& error) const {
  if (from_ram) {
    set_last_error_message(error.to_string());
  } else {
    set_last_error(error);
  }
}

TableRecords DbHandle::records_for(std::string_view table) {
  // With a RAM store present, a RAM database sends every table to it, while other handles send
  // only names already in its table map. For example, with "cache" in RAM, "cache" reads from RAM
  // and "users" from disk. Without a RAM store every table goes to disk.
  if (ram_store && (ram_database || ram_store->table(table) != nullptr)) return {*ram_store, true};
  return {*database, false};
}

storage::RamStore& DbHandle::ram_store_on_demand() {
  if (!ram_store) ram_store = std::make_unique<storage::RamStore>("default", default_ram_limit());
  return *ram_store;
}

NorvaneHandle* to_c_handle(std::unique_ptr<DbHandle> handle) {
  // When registration fails the unique_ptr still owns the handle and destroys it on return, so the
  // host gets nullptr and nothing is left allocated.
  if (!register_live_handle(handle.get())) {
    set_last_error_message("out of memory: the new handle could not be registered");
    return nullptr;
  }
  return reinterpret_cast<NorvaneHandle*>(handle.release());
}

DbHandle* from_c_handle(NorvaneHandle* handle) { return reinterpret_cast<DbHandle*>(handle); }

std::unique_ptr<DbHandle> take_back_c_handle(NorvaneHandle* handle) {
  // Only a pointer still in the open set comes back; a second close finds it gone and gets
  // nullptr, so the handle is not deleted twice.
  if (!release_live_handle(handle)) return nullptr;
  return std::unique_ptr<DbHandle>(reinterpret_cast<DbHandle*>(handle));
}

std::string ram_store_name(const std::string& path) {
  // Examples: "/data/app.nvx" gives "app" and "a.tar.gz" gives "a.tar", while "/data/" (empty file
  // name) and ".." give "ram_db".
  const std::filesystem::path p(path);
  const std::string file = p.filename().string();
  if (file.empty() || file == "." || file == "..") return "ram_db";
  return p.stem().string();
}

std::string model_store_engine_name(const DbHandle& h) {
  if (h.vector_slot) return "Vector";
  if (h.timeseries_slot) return "Time-Series";
  if (h.graph_slot) return "Graph";
  if (h.stream_slot) return "Streaming";
  return "Disk";
}

std::string DbHandle::store_directory(std::string_view name) const {
  const std::string dir = databases_directory_of(path);
  return (std::filesystem::path(dir) / std::string(name)).string();
}

vector::VectorStore& DbHandle::vector_store() {
  if (!vector_slot) {
    // Each store loads straight after construction, so the first caller already sees what is on
    // disk; the other three accessors follow the same pattern.
    vector_slot = std::make_unique<vector::VectorStore>(store_directory("_vector"));
    vector_slot->load();
  }
  return *vector_slot;
}

timeseries::TimeSeriesStore& DbHandle::timeseries_store() {
  if (!timeseries_slot) {
    timeseries_slot = std::make_unique<timeseries::TimeSeriesStore>(store_directory("_timeseries"));
    timeseries_slot->load_definitions();
  }
  return *timeseries_slot;
}

graph::GraphStore& DbHandle::graph_store() {
  if (!graph_slot) {
    graph_slot = std::make_unique<graph::GraphStore>(store_directory("_graph"));
    graph_slot->load();
  }
  return *graph_slot;
}

streaming::StreamStore& DbHandle::stream_store() {
  if (!stream_slot) {
    stream_slot = std::make_unique<streaming::StreamStore>(store_directory("_streaming"));
    stream_slot->load();
  }
  return *stream_slot;
}

std::expected<void, std::string> DbHandle::sync_model_stores() {
  std::expected<void, std::string> outcome;
  // Every store is synced whatever another's outcome: each keeps what it could not force.
  auto keep_first_failure = [&](std::expected<void, std::string> synced) {
    // Only the first failure is kept. Later failures are dropped, but their stores still ran their
    // sync, in the order graph, vector, time-series, stream.
    if (!synced && outcome) outcome = std::move(synced);
  };
  if (graph_slot) keep_first_failure(graph_slot->sync());
  if (vector_slot) keep_first_failure(vector_slot->sync());
  if (timeseries_slot) keep_first_failure(timeseries_slot->sync());
  if (stream_slot) keep_first_failure(stream_slot->sync());
  return outcome;
}

void DbHandle::sync_for_host() {
  auto stores = sync_model_stores();
  // The database syncs whatever the stores did: its writes do not wait on theirs.
  if (auto synced = database->sync(); !synced) {
    set_last_error(synced.error());
  } else if (!stores) {
    set_last_error_message(stores.error());
  }
}

uint64_t default_ram_limit() {
  constexpr uint64_t GiB = 1024ULL * 1024 * 1024;
  const uint64_t memory = storage::total_physical_memory();
  // Example: 12 GiB of memory falls in the second band and gives 2 GiB. Anything below 8 GiB,
  // including a reported zero, gives 1 GiB.
  if (memory < 8 * GiB) return 1 * GiB;
  if (memory < 16 * GiB) return 2 * GiB;
  if (memory < 32 * GiB) return 4 * GiB;
  return 8 * GiB;
}

}  // namespace norvane::ffi
