// The time-series store's files: the definitions file "_ts_defs.json" (pretty JSON object
// of series name -> definition) and one points file per series, "_ts_{name}.ndjson",
// holding one compact JSON line per measurement in insertion order:
//   {"tags":{...},"fields":{"v":2.5},"timestamp":1700000000000000000}
// Non-finite field values, which JSON numbers cannot hold, are written as the texts
// "NaN", "inf" and "-inf".
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "timeseries/series_types.h"

namespace norvane::timeseries {

using DefinitionMap = std::unordered_map<std::string, TimeSeriesDef>;

inline constexpr std::string_view kFilePrefix = "_ts_";  // every file of the store begins with it
inline constexpr std::string_view kDefinitionsFileName = "_ts_defs.json";
std::string points_file_name(std::string_view series);

// Pretty (two-space) JSON of the definitions, series in byte order of their names; "{}"
// when there are none.
std::string encode_definitions(const DefinitionMap& definitions);
// Reads a definitions text: an object of name -> definition, each definition an object
// with "name", "fields", "tag_fields", "ttl_seconds", "created_at" or an array of exactly
// those five values. Any fault refuses the whole text.
std::expected<DefinitionMap, std::string> decode_definitions(std::string_view text);

// Appends a field value as a point line holds it: a JSON number, or "NaN", "inf", "-inf".
void append_field_value(std::string& out, double value);
// The point of one line, or nullopt for a line that does not read.
std::optional<MeasurementPoint> decode_point_line(std::string_view line);

}  // namespace norvane::timeseries
