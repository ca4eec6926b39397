/*
 * Encodes and decodes the file forms of time series. The definitions file is stored as named
 * records of five entries each, and each points file as one JSON object per line holding tags,
 * fields and a timestamp. Field values that a JSON number cannot hold are written by
 * append_field_value as the strings "NaN", "inf" and "-inf", and read_field_value accepts exactly
 * those three strings back. Decoding a point line yields nullopt for any malformed part instead of
 * an error text.
 */
#include "timeseries/series_files.h"


#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/named_records.h"

namespace norvane::timeseries {
namespace {

std::expected<std::vector<std::string>, std::string> read_text_list(const nlohmann::json& value,
                                                                    std::string_view field) {
  // Error texts name the field they concern, for example "field `tag_fields`: expected strings"
  // when one element is not a string.
  if (!value.is_array()) return std::unexpected("field `" + std::string(field) + "`: expected an array");
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected("field `" + std::string(field) + "`: expected strings");
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

std::expected<TimeSeriesDef, std::string> decode_definition(const nlohmann::json& value) {
  static constexpr size_t kFieldCount = 5;
  // A record given as an array must hold exactly kFieldCount elements; for example, a four-element
  // array fails with "invalid length 4, expected struct TimeSeriesDef".
  if (value.is_array() && value.size() != kFieldCount) {
    return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct TimeSeriesDef");
  }
  auto record =
      util::RecordReader::open(value, {"name", "fields", "tag_fields", "ttl_seconds", "created_at"}, "TimeSeriesDef");
  if (!record) return std::unexpected(record.error());
  TimeSeriesDef def;
  auto name = record->text("name");
  if (!name) return std::unexpected(name.error());
  def.name = std::move(*name);
  // Both lists go through the same read, and the first list that fails stops decoding with its
  // error.
  for (auto [field, target] : {std::pair{"fields", &def.fields}, std::pair{"tag_fields", &def.tag_fields}}) {
    auto raw = record->require(field);
    if (!raw) return std::unexpected(raw.error());
    auto list = read_text_list(raw->get(), field);
    if (!list) return std::unexpected(list.error());
    *target = std::move(*list);
  }
  auto ttl = record->u64("ttl_seconds");
  if (!ttl) return std::unexpected(ttl.error());
  def.ttl_seconds = *ttl;
  auto created = record->i64("created_at");
  if (!created) return std::unexpected(created.error());
  def.created_at = *created;
  return def;
}

std::optional<double> read_field_value(const nlohmann::json& value) {
  // Any JSON number, integer or floating, is read as a double.
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  // Only these exact spellings are accepted, matching what append_field_value writes; "nan" or
  // "Infinity" give nullopt, which rejects the line.
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "inf") return std::numeric_limits<double>::infinity();
  if (text == "-inf") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

}  // namespace

// The series name goes in unchanged; for example, "cpu" gives "_ts_cpu.ndjson".
std::string points_file_name(std::string_view series) { return "_ts_" + std::string(series) + ".ndjson"; }

std::string encode_definitions(const DefinitionMap& definitions) {
  return util::encode_named_records(definitions, [](const TimeSeriesDef& def) {
    nlohmann::ordered_json record;
    record["name"] = def.name;
    record["fields"] = def.fields;
    record["tag_fields"] = def.tag_fields;
    record["ttl_seconds"] = def.ttl_seconds;
    record["created_at"] = def.created_at;
    return record;
  });
}

std::expected<DefinitionMap, std::string> decode_definitions(std::string_view text) {
  return util::decode_named_records<DefinitionMap>(text, "series", decode_definition);
}

void append_field_value(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "\"NaN\"";
  } else if (std::isinf(value)) {
    out += value > 0 ? "\"inf\"" : "\"-inf\"";
  } else {
    util::append_json_double(out, value);
  }
}

std::optional<MeasurementPoint> decode_point_line(std::string_view line) {
  // Duplicate keys make the line unreadable instead of letting one of the values win.
  auto document = util::parse_json(line, {.reject_duplicate_keys = true, .max_depth = 3});
  if (!document || !document->is_object()) return std::nullopt;
  auto record = util::RecordReader::open(*document, {"tags", "fields", "timestamp"}, "MeasurementPoint");
  if (!record) return std::nullopt;
  auto timestamp = record->i64("timestamp");
  const nlohmann::json* tags = record->find("tags");
  const nlohmann::json* fields = record->find("fields");
  // A missing or unreadable timestamp, or tags or fields that are absent or are not objects,
  // rejects the whole line.
  if (!timestamp || tags == nullptr || fields == nullptr || !tags->is_object() || !fields->is_object()) {
    return std::nullopt;
  }
  MeasurementPoint point;
  point.timestamp = *timestamp;
  for (const auto& [name, text] : tags->items()) {
    // One non-string tag value, or one unreadable field value below, rejects the whole line, so a
    // partly read point is never returned.
    if (!text.is_string()) return std::nullopt;
    point.tags.emplace(name, text.get<std::string>());
  }
  for (const auto& [name, value] : fields->items()) {
    const auto number = read_field_value(value);
    if (!number) return std::nullopt;
    point.fields.emplace(name, *number);
  }
  // A line with an empty fields object is rejected, matching the rule that a stored point has at
  // least one numeric field.
  if (point.fields.empty()) return std::nullopt;
  return point;
}

}  // namespace norvane::timeseries
