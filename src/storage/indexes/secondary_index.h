// SecondaryIndex (ordered) and HashIndex: one index's map from index key to the set of ids
// of the records carrying that key. No key ever maps to an empty set. The two differ only
// in their containers (ordered ids from an ordered index, hash order from a hash index).
#pragma once
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/indexes/index_def.h"

namespace norvane::storage {

template <class Entries>
class KeyIndex {
 public:
  explicit KeyIndex(IndexDef def) : def_(std::move(def)) {}

  const IndexDef& def() const { return def_; }
  void add_id(const std::string& key, const std::string& id) { entries_[key].insert(id); }
  void remove_id(const std::string& key, const std::string& id) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) entries_.erase(it);  // no key keeps an empty set
  }
  std::vector<std::string> lookup(const std::string& key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    return {it->second.begin(), it->second.end()};
  }
  size_t key_count() const { return entries_.size(); }

 private:
  IndexDef def_;
  Entries entries_;
};

using SecondaryIndex = KeyIndex<std::map<std::string, std::set<std::string>, std::less<>>>;
using HashIndex = KeyIndex<std::unordered_map<std::string, std::unordered_set<std::string>>>;

}  // namespace norvane::storage
