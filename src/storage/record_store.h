// RecordStore: the record operations a table offers whichever engine holds it (the disk
// Database or the RamStore). The C boundary picks one store per call and goes through
// this interface only, so each record operation is written once above the engines.
//
// Each engine keeps its own answers: what creating an existing table does, which limits a
// record meets and the errors it reports are the implementing engine's.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "storage/db_error.h"

namespace norvane::storage {

class RecordStore {
 public:
  virtual ~RecordStore() = default;

  virtual DbResult<void> create_table(std::string_view table) = 0;
  // Stores the record under a new id "{table}_{n}" and returns the id.
  virtual DbResult<std::string> insert(std::string_view table, nlohmann::json&& document) = 0;
  // The record as compact JSON text (keys sorted); nullopt when there is no such record.
  virtual DbResult<std::optional<std::string>> get_text(std::string_view table, std::string_view id) const = 0;
  // Merges the top-level fields of `patch` into the record; false when there is none.
  virtual DbResult<bool> update(std::string_view table, std::string_view id, const nlohmann::json& patch) = 0;
  // True when a record was removed.
  virtual DbResult<bool> remove(std::string_view table, std::string_view id) = 0;
  // Records of the table; a table the engine does not hold counts 0.
  virtual DbResult<uint64_t> count(std::string_view table) const = 0;

 protected:
  RecordStore() = default;
  RecordStore(const RecordStore&) = default;
  RecordStore& operator=(const RecordStore&) = default;
};

}  // namespace norvane::storage
