// IndexManager: the secondary indexes of one engine, in memory only. The owner creates the
// indexes from the catalogue's definitions and keeps them current from its record writes
// (add on insert, remove-then-add on update, remove once a delete has been written).
//
// No lock of its own: the owner runs one operation on it at a time.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/indexes/index_def.h"
#include "storage/indexes/secondary_index.h"

namespace norvane::storage {

class IndexManager {
 public:
  // "Index already exists" when the name is taken (the manager is then unchanged).
  std::optional<std::string> create_index(IndexDef def);
  // Files / unfiles `record` under `id` in every index of `table` whose columns it has.
  void add_record(std::string_view table, const std::string& id, const nlohmann::json& record);
  void remove_record(std::string_view table, const std::string& id, const nlohmann::json& record);
  // Ids under `key` in the named index; empty for an unknown index or key.
  std::vector<std::string> lookup(std::string_view index_name, const std::string& key) const;

  // The compact JSON texts of the record's values of `columns`, joined by ":"; nullopt
  // when the record lacks one of them (or is not an object). No columns: the empty text.
  static std::optional<std::string> index_key(const nlohmann::json& record, const std::vector<std::string>& columns);

  size_t index_count() const { return ordered_indexes_.size() + hash_indexes_.size(); }
  bool empty() const { return index_count() == 0; }

 private:
  // Calls change(index, key) for every index of `table` under which `record` files.
  template <class Change>
  void change_record(std::string_view table, const nlohmann::json& record, Change&& change);

  std::unordered_map<std::string, SecondaryIndex> ordered_indexes_;
  std::unordered_map<std::string, HashIndex> hash_indexes_;
};

}  // namespace norvane::storage
