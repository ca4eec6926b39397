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
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "vector/hnsw_index.h"

namespace norvane::vector {

// Metadata of one index: vector id -> JSON value.
using IdMetadata = std::unordered_map<std::string, nlohmann::json>;

// The "metadata" member's value as compact JSON text (an object).
std::string metadata_json(const IdMetadata& metadata);

// The whole index file text; `metadata_object` is the text metadata_json produced.
std::string index_file_json(const HnswIndex& index, std::string_view metadata_object);

struct IndexFileContents {
  HnswIndex index;
  IdMetadata metadata;
};

// Reads an index file's text; the error says what is malformed.
std::expected<IndexFileContents, std::string> parse_index_file(std::string_view text);

}  // namespace norvane::vector
