/*
 * Parses the catalogue's JSON list of index definitions into IndexDef values. parse_index_defs
 * parses the text with duplicate keys rejected and checks that it is an array. read_index_def
 * reads each element's five fields through RecordReader, and read_index_type accepts the type as a
 * bare name or as a one-member object whose value is null. The first failure ends the parse with
 * its message, and no partial list is returned.
 */
#include "storage/indexes/index_def.h"

#include <optional>

#include "util/json_reader.h"

namespace norvane::storage {
namespace {

using nlohmann::json;

std::optional<IndexType> index_type_named(std::string_view name) {
  // Names match case-sensitively, so "btree" is unknown.
  if (name == "BTree") return IndexType::BTree;
  if (name == "Hash") return IndexType::Hash;
  if (name == "Unique") return IndexType::Unique;
  return std::nullopt;
}

std::expected<IndexType, std::string> read_index_type(const json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = value.begin().key();
  } else {
    return std::unexpected(std::string("field `index_type`: expected one of `BTree`, `Hash`, `Unique`"));
  }
  if (auto type = index_type_named(name)) return *type;
  return std::unexpected("unknown variant `" + name + "`, expected one of `BTree`, `Hash`, `Unique`");
}

std::expected<IndexDef, std::string> read_index_def(const json& element) {
  auto record = util::RecordReader::open(element, {"name", "table", "columns", "index_type", "unique"}, "IndexDef");
  if (!record) return std::unexpected(record.error());
  IndexDef def;
  auto name = record->text("name");
  if (!name) return std::unexpected(name.error());
  auto table = record->text("table");
  if (!table) return std::unexpected(table.error());
  auto columns = record->require("columns");
  if (!columns) return std::unexpected(columns.error());
  // An empty array passes and gives a definition with no columns.
  if (!columns->get().is_array()) return std::unexpected(std::string("field `columns`: expected a sequence"));
  for (const json& column : columns->get()) {
    if (!column.is_string()) return std::unexpected(std::string("field `columns`: expected a string"));
    def.columns.push_back(column.get<std::string>());
  }
  auto type_value = record->require("index_type");
  if (!type_value) return std::unexpected(type_value.error());
  auto type = read_index_type(type_value->get());
  if (!type) return std::unexpected(type.error());
  auto unique = record->boolean("unique");
  if (!unique) return std::unexpected(unique.error());
  // Fields are moved in only after every check has passed; on any error the partly filled def is
  // dropped.
  def.name = std::move(*name);
  def.table = std::move(*table);
  def.index_type = *type;
  def.unique = *unique;
  return def;
}

}  // namespace

std::expected<std::vector<IndexDef>, std::string> parse_index_defs(std::string_view json_text) {
  auto parsed = util::parse_json(json_text, util::JsonParseOptions{.reject_duplicate_keys = true});
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return std::unexpected(std::string("invalid type: expected a sequence of IndexDef"));
  std::vector<IndexDef> defs;
  // Reserves one slot per array element, the most the loop can add.
  defs.reserve(parsed->size());
  for (const json& element : *parsed) {
    auto def = read_index_def(element);
    if (!def) return std::unexpected(def.error());
    defs.push_back(std::move(*def));
  }
  return defs;
}

}  // namespace norvane::storage
