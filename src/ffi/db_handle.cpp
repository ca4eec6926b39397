#include "ffi/db_handle.h"

#include <filesystem>

namespace norvane::ffi {

DbHandle::DbHandle(std::unique_ptr<storage::Database> db, std::string path_text)
    : database(std::move(db)), path(std::move(path_text)), auto_create_tables(database->header().auto_create_tables) {}

DbHandle::~DbHandle() = default;

NorvaneHandle* to_c_handle(std::unique_ptr<DbHandle> handle) {
  return reinterpret_cast<NorvaneHandle*>(handle.release());
}

DbHandle* from_c_handle(NorvaneHandle* handle) { return reinterpret_cast<DbHandle*>(handle); }

std::unique_ptr<DbHandle> adopt_c_handle(NorvaneHandle* handle) {
  return std::unique_ptr<DbHandle>(reinterpret_cast<DbHandle*>(handle));
}

std::string ram_store_name(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string file = p.filename().string();
  if (file.empty() || file == "." || file == "..") return "ram_db";
  return p.stem().string();
}

std::string model_store_engine_name(const DbHandle&) {
  // Model stores are not opened by any export yet.
  return "Disk";
}

uint64_t default_ram_limit() {
  constexpr uint64_t GiB = 1024ULL * 1024 * 1024;
  const uint64_t memory = storage::total_physical_memory();
  if (memory < 8 * GiB) return 1 * GiB;
  if (memory < 16 * GiB) return 2 * GiB;
  if (memory < 32 * GiB) return 4 * GiB;
  return 8 * GiB;
}

}  // namespace norvane::ffi
