// VectorCollection: the list entry of one vector index (name, dimension, metric word,
// count of inserts), the compact JSON array the list export returns, and the collection
// list file "_vector_collections.json" (a pretty-printed object: index name -> entry).
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::vector {

struct VectorCollection {
  std::string name;
  uint64_t dim = 0;
  std::string metric;  // the word exactly as given at creation
  uint64_t count = 0;  // successful inserts, replacements included

  // [{"name":..,"dim":..,"metric":..,"count":..},...] in list order; "[]" when empty.
  static std::string serialize_list_json(const std::vector<VectorCollection>& list);
};

using CollectionMap = std::map<std::string, VectorCollection, std::less<>>;

// The collection list file's text: "{}" when empty, else two-space indented, no final
// line break.
std::string collection_list_file_json(const CollectionMap& collections);

// Reads the collection list file. Entries are objects (members in any order, unknown
// ones skipped) or arrays of the four values; a name listed twice: the later wins.
std::expected<CollectionMap, std::string> parse_collection_list_file(std::string_view text);

}  // namespace norvane::vector
