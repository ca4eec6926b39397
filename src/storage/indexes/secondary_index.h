// SecondaryIndex (ordered) and HashIndex: one index's map from index key to the set of ids
// of the records carrying that key. No key ever maps to an empty set.
#pragma once
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/indexes/index_def.h"

namespace norvane::storage {

class SecondaryIndex {
 public:
  explicit SecondaryIndex(IndexDef def) : def_(std::move(def)) {}

  const IndexDef& def() const { return def_; }
  void add_id(const std::string& key, const std::string& id);
  void remove_id(const std::string& key, const std::string& id);
  std::vector<std::string> lookup(const std::string& key) const;
  size_t key_count() const { return entries_.size(); }

 private:
  IndexDef def_;
  std::map<std::string, std::set<std::string>, std::less<>> entries_;
};

class HashIndex {
 public:
  explicit HashIndex(IndexDef def) : def_(std::move(def)) {}

  const IndexDef& def() const { return def_; }
  void add_id(const std::string& key, const std::string& id);
  void remove_id(const std::string& key, const std::string& id);
  std::vector<std::string> lookup(const std::string& key) const;
  size_t key_count() const { return entries_.size(); }

 private:
  IndexDef def_;
  std::unordered_map<std::string, std::unordered_set<std::string>> entries_;
};

}  // namespace norvane::storage
