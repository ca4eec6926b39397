/*
 * Implements adding, removing and looking up ids for both index types through three templates over
 * the entry map.
 */
#include "storage/indexes/secondary_index.h"

namespace norvane::storage {
namespace {

// Shared by both containers: they differ only in the map and set types.
template <class Entries>
void add_to(Entries& entries, const std::string& key, const std::string& id) {
  // operator[] creates an empty set for a new key; adding the same id twice leaves one copy.
  entries[key].insert(id);
}

template <class Entries>
void remove_from(Entries& entries, const std::string& key, const std::string& id) {
  auto it = entries.find(key);
  // An unknown key, or an id not under the key, changes nothing.
  if (it == entries.end()) return;
  it->second.erase(id);
  if (it->second.empty()) entries.erase(it);  // no key keeps an empty set
}

template <class Entries>
std::vector<std::string> lookup_in(const Entries& entries, const std::string& key) {
  auto it = entries.find(key);
  if (it == entries.end()) return {};
  // Ids come out in the set's order: sorted for the ordered index, unspecified for the hash one.
  return {it->second.begin(), it->second.end()};
}

}  // namespace

void SecondaryIndex::add_id(const std::string& key, const std::string& id) { add_to(entries_, key, id); }
void SecondaryIndex::remove_id(const std::string& key, const std::string& id) { remove_from(entries_, key, id); }
std::vector<std::string> SecondaryIndex::lookup(const std::string& key) const { return lookup_in(entries_, key); }

void HashIndex::add_id(const std::string& key, const std::string& id) { add_to(entries_, key, id); }
void HashIndex::remove_id(const std::string& key, const std::string& id) { remove_from(entries_, key, id); }
std::vector<std::string> HashIndex::lookup(const std::string& key) const { return lookup_in(entries_, key); }

}  // namespace norvane::storage
