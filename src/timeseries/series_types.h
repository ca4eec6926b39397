// The values of the time-series store: a series definition, a stored measurement point
// and the typed measurement a caller hands in.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvane::timeseries {

struct TimeSeriesDef {
  std::string name;
  std::vector<std::string> fields;      // carried through from the file, never filled by the store
  std::vector<std::string> tag_fields;  // likewise
  uint64_t ttl_seconds = 0;             // 0 = never; stored and listed, nothing expires by it
  int64_t created_at = 0;               // Unix seconds when defined or last replaced

  bool operator==(const TimeSeriesDef&) const = default;
};

struct MeasurementPoint {
  std::map<std::string, std::string> tags;
  std::map<std::string, double> fields;  // never empty
  int64_t timestamp = 0;                 // nanoseconds since the Unix epoch, UTC

  bool operator==(const MeasurementPoint&) const = default;
};

// One measurement as typed values. Names are taken as they are; a later value for a name
// replaces an earlier one of the same kind.
struct Measurement {
  std::optional<int64_t> timestamp_ns;  // absent: the current time
  std::vector<std::pair<std::string, double>> numbers;
  // Text values: one that reads as a decimal number ("42", "-1.5e3", "inf", "NaN") becomes
  // a numeric field, any other stays a tag.
  std::vector<std::pair<std::string, std::string>> texts;
};

}  // namespace norvane::timeseries
