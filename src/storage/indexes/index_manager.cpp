/*
 * Creates secondary indexes and keeps them in step with record writes. create_index places each
 * definition in the ordered or the hash map by its type. add_record and remove_record compute each
 * matching index's key through index_key and then file or unfile the id. lookup searches both maps
 * by name.
 */
#include "storage/indexes/index_manager.h"

#include "util/json_writer.h"

namespace norvane::storage {

std::optional<std::string> IndexManager::create_index(IndexDef def) {
  // Both maps are checked, so a name is unique across them and lookup cannot find it in both.
  if (ordered_indexes_.contains(def.name) || hash_indexes_.contains(def.name)) {
    return std::string("Index already exists");
  }
  // Copied first because def is moved into the index below.
  std::string name = def.name;
  if (def.index_type == IndexType::Hash) {
    hash_indexes_.emplace(std::move(name), HashIndex(std::move(def)));
  } else {
    ordered_indexes_.emplace(std::move(name), SecondaryIndex(std::move(def)));
  }
  return std::nullopt;
}

std::optional<std::string> IndexManager::index_key(const nlohmann::json& record,
                                                   const std::vector<std::string>& columns) {
  std::string key;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(columns[i]);
    if (it == record.end()) return std::nullopt;
    if (i != 0) key.push_back(':');
    // Values are written as JSON text. For example, {"a": 1, "b": "x"} with columns [a, b] gives
    // 1:"x", and the number 1 and the string "1" give different keys.
    util::append_json(key, *it);
  }
  return key;
}

template <class Change>
void IndexManager::change_record(std::string_view table, const nlohmann::json& record, Change&& change) {
  auto each = [&](auto& indexes) {
    for (auto& [name, index] : indexes) {
      if (index.def().table != table) continue;
      // A record lacking a column of an index is skipped for that index. Removal must pass the
      // record as it was added; otherwise its key differs and nothing is removed.
      if (auto key = index_key(record, index.def().columns)) change(index, *key);
    }
  };
  each(ordered_indexes_);
  each(hash_indexes_);
}

void IndexManager::add_record(std::string_view table, const std::string& id, const nlohmann::json& record) {
  change_record(table, record, [&](auto& index, const std::string& key) { index.add_id(key, id); });
}

void IndexManager::remove_record(std::string_view table, const std::string& id, const nlohmann::json& record) {
  change_record(table, record, [&](auto& index, const std::string& key) { index.remove_id(key, id); });
}

std::vector<std::string> IndexManager::lookup(std::string_view index_name, const std::string& key) const {
  const std::string name(index_name);
  if (auto it = ordered_indexes_.find(name); it != ordered_indexes_.end()) return it->second.lookup(key);
  if (auto it = hash_indexes_.find(name); it != hash_indexes_.end()) return it->second.lookup(key);
  return {};
}

}  // namespace norvane::storage
