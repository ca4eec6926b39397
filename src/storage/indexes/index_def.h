// IndexDef and IndexType: the definition of one secondary index, and the reader of the
// JSON list of definitions kept in the catalogue row "__indexes".
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace norvane::storage {

// The type only picks the container: Hash gives a hash map, BTree and Unique an ordered
// map. Unique enforces nothing.
enum class IndexType : uint32_t { BTree = 0, Hash = 1, Unique = 2 };

struct IndexDef {
  std::string name;
  std::string table;
  std::vector<std::string> columns;  // top-level record fields, in key order
  IndexType index_type = IndexType::BTree;
  bool unique = false;  // stored only

  bool operator==(const IndexDef&) const = default;
};

// Reads a JSON array of definitions. Each element is an object with exactly the members
// "name", "table", "columns", "index_type" and "unique" (others ignored, none twice) or an
// array of the five values in that order; "index_type" is "BTree", "Hash" or "Unique", or an
// object whose only member is one of those names with the value null.
std::expected<std::vector<IndexDef>, std::string> parse_index_defs(std::string_view json_text);

}  // namespace norvane::storage
