// Text files of records: a JSON object of records keyed by name (the series and topic
// definition files), written sorted by name with two-space indentation and read with each
// record checked; and newline-separated line logs.
#pragma once
#include <algorithm>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_reader.h"
#include "util/json_writer.h"

namespace norvane::util {

// `to_record(value)` gives each record's ordered JSON.
template <class Map, class ToRecord>
std::string encode_named_records(const Map& records, ToRecord&& to_record) {
  std::vector<const typename Map::key_type*> names;
  names.reserve(records.size());
  for (const auto& entry : records) names.push_back(&entry.first);
  std::sort(names.begin(), names.end(), [](const auto* a, const auto* b) { return *a < *b; });
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const auto* name : names) document[*name] = to_record(records.find(*name)->second);
  return to_json_text(document, 2);
}

// `decode(json)` gives a record or an error text; `what` names a record in errors
// ("topic", "series"). A later record of the same name replaces an earlier one.
template <class Map, class Decode>
std::expected<Map, std::string> decode_named_records(std::string_view text, std::string_view what, Decode&& decode) {
  auto document = parse_json(text);
  if (!document) return std::unexpected(document.error());
  if (!document->is_object()) {
    return std::unexpected("expected a JSON object of " + std::string(what) + " definitions");
  }
  Map records;
  for (const auto& [key, value] : document->items()) {
    auto record = decode(value);
    if (!record) return std::unexpected(std::string(what) + " '" + key + "': " + record.error());
    records.insert_or_assign(key, std::move(*record));
  }
  return records;
}

// Calls `take` for every "\n"-separated line of `text`; a "\r" before the "\n" is dropped
// and a last line without "\n" counts.
template <class Take>
void for_each_line(std::string_view text, Take&& take) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    take(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace norvane::util
