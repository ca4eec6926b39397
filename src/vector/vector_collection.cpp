/*
 * Converts vector collection entries to and from JSON text. entry_json builds one object per
 * entry, and it serves both the compact array of the list export and the pretty-printed list file,
 * which is an object keyed by index name. parse_collection_list_file reads that file back and
 * passes each member value through read_entry. It stops at the first malformed entry and puts that
 * entry's name in the error.
 */
#include "vector/vector_collection.h"

#include <nlohmann/json.hpp>

#include "util/json_reader.h"
#include "util/json_writer.h"

namespace norvane::vector {
namespace {

// ordered_json keeps insertion order, so each entry is written as name, dim, metric, count, which
// is the order the reader's field list expects for the array form.
nlohmann::ordered_json entry_json(const VectorCollection& c) {
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  entry["name"] = c.name;
  entry["dim"] = c.dim;
  entry["metric"] = c.metric;
  entry["count"] = c.count;
  return entry;
}

std::expected<VectorCollection, std::string> read_entry(const nlohmann::json& value) {
  // The four names are given in order, so the reader can take an entry either as an object or as
  // an array of four values.
  auto record = util::RecordReader::open(value, {"name", "dim", "metric", "count"}, "VectorCollection");
  if (!record) return std::unexpected(record.error());
  VectorCollection c;
  auto name = record->text("name");
  if (!name) return std::unexpected(name.error());
  auto dim = record->u64("dim");
  if (!dim) return std::unexpected(dim.error());
  auto metric = record->text("metric");
  if (!metric) return std::unexpected(metric.error());
  auto count = record->u64("count");
  if (!count) return std::unexpected(count.error());
  return VectorCollection{std::move(*name), *dim, std::move(*metric), *count};
}

}  // namespace

std::string VectorCollection::serialize_list_json(const std::vector<VectorCollection>& list) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& c : list) array.push_back(entry_json(c));
  return util::to_json_text(array);
}

std::string collection_list_file_json(const CollectionMap& collections) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  // std::map iterates in sorted key order, so the file lists indexes sorted by name.
  for (const auto& [name, c] : collections) root[name] = entry_json(c);
  return util::to_json_text(root, 2);
}

std::expected<CollectionMap, std::string> parse_collection_list_file(std::string_view text) {
  auto parsed = util::parse_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  // A root that is an array or a scalar is rejected before any entry is read.
  if (!parsed->is_object()) return std::unexpected(std::string("collection list: expected an object"));
  CollectionMap collections;
  for (const auto& [name, value] : parsed->items()) {
    auto entry = read_entry(value);
    if (!entry) return std::unexpected("collection '" + name + "': " + entry.error());
    // insert_or_assign replaces an entry already present instead of failing.
    collections.insert_or_assign(name, std::move(*entry));
  }
  return collections;
}

}  // namespace norvane::vector
