// The index file "_vector_{name}.json": one HnswIndex as compact JSON with the members
// "metric", "dim", "m", "ef_construction", "ef_search", "max_layer", "entry_point",
// "nodes" (id -> {"id", "vector", "connections"}) and "layers", in that order, followed by
// "metadata" (vector id -> the JSON value given at insert), so metadata survives a reopen.
// Readers that do not know "metadata" skip it.
//
// The reader is strict: the nine index members in object or array form, node vectors of
// exactly `dim` finite components, ids as texts, integers as non-negative whole numbers.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "vector/hnsw_index.h"

namespace norvane::vector {

// Metadata of one index: vector id -> JSON value, each kept with its file text
// ("<id>":<value>), written once when the value is set.
class IdMetadata {
 public:
  const nlohmann::json* find(const std::string& id) const;
  // Sets the id's value; returns the value it replaced, if any.
  std::optional<nlohmann::json> set(const std::string& id, nlohmann::json value);
  void erase(const std::string& id);
  bool empty() const { return entries_.empty(); }
  // Appends the "metadata" member's value: one object of every id and value.
  void append_object(std::string& out) const;
  // Visits every id and value in the order append_object writes them.
  void for_each(const std::function<void(const std::string&, const nlohmann::json&)>& visit) const;

 private:
  struct Entry {
    nlohmann::json value;
    std::string text;
  };
  std::unordered_map<std::string, Entry> entries_;
};

// The "metadata" member's value as compact JSON text (an object).
std::string metadata_json(const IdMetadata& metadata);

// Appends the index file text up to, not including, its "metadata" member: the caller
// goes on with ,"metadata":{...} and the closing brace.
void append_index_file_head(std::string& out, const HnswIndex& index);

// The same text as pieces appended to `pieces`, to be written one after the other: the
// node texts the index keeps (valid while the index is unchanged) and text written into
// `own` (valid while `own` is untouched).
void index_file_head_pieces(const HnswIndex& index, std::string& own, std::vector<std::string_view>& pieces);

// The whole index file text; `metadata_object` is the text metadata_json produced.
std::string index_file_json(const HnswIndex& index, std::string_view metadata_object);

struct IndexFileContents {
  HnswIndex index;
  IdMetadata metadata;
};

// Reads an index file's text; the error says what is malformed.
std::expected<IndexFileContents, std::string> parse_index_file(std::string_view text);

}  // namespace norvane::vector
