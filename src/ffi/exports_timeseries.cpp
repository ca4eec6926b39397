// Time-series exports: series definitions, measurements given as JSON objects (passed to
// the store as typed values, so no text in a value can change another value), range
// queries and window aggregation. The C side speaks whole seconds, the store nanoseconds.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ffi/caller_json.h"
#include "ffi/export_guard.h"
#include "ffi/model_exports_support.h"
#include "norvane_db.h"
#include "timeseries/aggregation.h"
#include "timeseries/timeseries_store.h"
#include "util/json_fields.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

using namespace norvane;
using namespace norvane::ffi;

namespace {

// Conversion factor between the C side's whole seconds and the store's nanoseconds.
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Saturates rather than wrapping. For example, 10 gives 10'000'000'000, while anything beyond
// about 9.22e9 seconds gives the int64 maximum, or the minimum when negative.
int64_t seconds_to_nanos(int64_t seconds) {
  int64_t out = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &out)) {
    return seconds > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// Takes the JSON members that make a measurement, in key order.
class MeasurementBuilder {
 public:
  void add(const std::string& name, const nlohmann::json& v) {
    // Both keys set the same timestamp. Members arrive in key order and "timestamp" sorts before
    // "ts", so when both are present the "ts" value wins.
    if (name == "ts" || name == "timestamp") {
      if (v.is_number_integer()) {
        // Only integer JSON numbers are read as whole seconds; fractional numbers and strings
        // under these keys are ignored.
        m_.timestamp_ns = seconds_to_nanos(v.get<int64_t>());
        any_ = true;
      } else if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        m_.timestamp_ns = seconds_to_nanos(static_cast<int64_t>(v.get<uint64_t>()));
        any_ = true;
      }
      return;  // any other timestamp value is dropped
    }
    // Strings become text members and every other number becomes a double, integers included;
    // booleans, nulls, arrays and objects are skipped without error.
    if (v.is_string()) {
      m_.texts.emplace_back(name, v.get<std::string>());
      any_ = true;
    } else if (v.is_number()) {
      m_.numbers.emplace_back(name, v.get<double>());
      any_ = true;
    }
  }
  // Nothing when no member was usable.
  std::optional<timeseries::Measurement> finish() && {
    if (!any_) return std::nullopt;
    return std::move(m_);
  }

 private:
  timeseries::Measurement m_;
  bool any_ = false;
};

// The measurement of a caller's JSON text, or the error text to report. A flat object of
// strings and numbers (the usual measurement) is read without building a JSON document;
// anything else is parsed whole. Both give the same members, taken in key order.
std::expected<std::optional<timeseries::Measurement>, std::string> read_measurement(std::string_view text) {
  // Kept per thread so the reader and the member buffer are reused across calls on the same
  // thread.
  thread_local util::JsonFieldReader reader;
  thread_local std::vector<std::pair<std::string, nlohmann::json>> members;
  MeasurementBuilder builder;
  if (reader.read_flat_object(text, members)) {
    // Sorting by name gives the fast path the key order that nlohmann::json's default map-backed
    // objects iterate in, so both paths add members in the same order.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : members) builder.add(name, value);
    return std::move(builder).finish();
  }
  // Only input the flat reader rejects is fully parsed; text that parses but is not an object is
  // refused with its own message.
  auto parsed = parse_caller_json(text);
  if (!parsed) return std::unexpected("JSON parse error: " + parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("measurement_json must be a JSON object"));
  for (auto it = parsed->begin(); it != parsed->end(); ++it) builder.add(it.key(), it.value());
  return std::move(builder).finish();
}

// JSON cannot hold NaN or infinities, so any non-finite value is written as null.
void append_number_or_null(std::string& out, double value) {
  if (std::isfinite(value)) {
    util::append_json_double(out, value);
  } else {
    out += "null";
  }
}

}  // namespace

extern "C" {

NORVANE_API int32_t norvane_create_timeseries(NorvaneHandle* handle, const char* name, uint64_t retention) {
  return with_handle<int32_t>(handle, kNullHandleRule, -1, [&](DbHandle& h) -> int32_t {
    const auto series = require_text(name, "null name");
    if (!series || refuse_unsafe_store_name(*series, "time-series")) return -1;
    // Retention is handed to the store as decimal text, as it is for topics.
    if (auto done = h.timeseries_store().create(*series, std::to_string(retention)); !done) {
      set_last_error_message(done.error());
      return -1;
    }
    return 0;
  });
}

NORVANE_API int32_t norvane_drop_timeseries(NorvaneHandle* handle, const char* name) {
  return with_handle<int32_t>(handle, kNullHandleRule, -1, [&](DbHandle& h) -> int32_t {
    const auto series = require_text(name, "null name");
    if (!series || refuse_unsafe_store_name(*series, "time-series")) return -1;
    const auto dropped = h.timeseries_store().drop_series(*series);
    // As with topics, a store error keeps its own text and a false result becomes a not-found
    // message.
    if (!dropped || !*dropped) {
      set_last_error_message(dropped ? "Time-series '" + *series + "' not found" : dropped.error());
      return -1;
    }
    return 0;
  });
}

NORVANE_API char* norvane_list_timeseries(NorvaneHandle* handle) {
  return with_handle<char*>(handle, kNullHandleRule, nullptr, [&](DbHandle& h) -> char* {
    return to_c_string(json_array_of(h.timeseries_store().list(), [](std::string& out, const timeseries::TimeSeriesDef& d) {
      out += "{\"created_at\":" + std::to_string(d.created_at) + ",\"name\":";
      util::append_json_string(out, d.name);
      // Keys are alphabetical and only the name needs escaping.
      out += ",\"ttl_seconds\":" + std::to_string(d.ttl_seconds) + "}";
    }));
  });
}

NORVANE_API int32_t norvane_insert_measurement(NorvaneHandle* handle, const char* timeseries,
                                               const char* measurement_json) {
  return with_handle<int32_t>(handle, kNullHandleRule, -1, [&](DbHandle& h) -> int32_t {
    const auto series = require_text(timeseries, "null timeseries");
    if (!series) return -1;
    const auto text = require_text(measurement_json, "null measurement_json");
    if (!text) return -1;
    // The name check comes after both null checks, and the JSON is read only once the name is
    // accepted.
    if (refuse_unsafe_store_name(*series, "time-series")) return -1;
    auto read = read_measurement(*text);
    if (!read) {
      set_last_error_message(read.error());
      return -1;
    }
    auto& measurement = *read;
    // Text that parsed but gave no usable member, such as {"a":true}, is refused here rather than
    // stored as an empty measurement.
    if (!measurement) {
      set_last_error_message("measurement_json must contain at least one field");
      return -1;
    }
    if (auto done = h.timeseries_store().insert_measurement(*series, std::move(*measurement)); !done) {
      set_last_error_message(done.error());
      return -1;
    }
    return 0;
  });
}

NORVANE_API char* norvane_query_timeseries(NorvaneHandle* handle, const char* timeseries, int64_t start_sec,
                                           int64_t end_sec) {
  return with_handle<char*>(handle, kNullHandleRule, nullptr, [&](DbHandle& h) -> char* {
    const auto series = require_text(timeseries, "null timeseries");
    if (!series || refuse_unsafe_store_name(*series, "time-series")) return nullptr;
    // Both bounds saturate instead of wrapping; the store's query has no error channel here, so a
    // bad range simply yields the array it returns.
    const auto points = h.timeseries_store().query(*series, seconds_to_nanos(start_sec), seconds_to_nanos(end_sec));
    return to_c_string(json_array_of(points, [](std::string& out, const timeseries::MeasurementPoint& p) {
      // Later entries replace earlier ones of the same name: fields over the two
      // timestamps, tags over fields.
      nlohmann::json row = nlohmann::json::object();
      // Integer division truncates toward zero, so 1'999'999'999 ns gives 1 second and
      // -1'500'000'000 ns gives -1.
      row["timestamp"] = p.timestamp / kNanosPerSecond;
      row["timestamp_ns"] = p.timestamp;
      // A non-finite field value becomes JSON null, and a tag of the same name then replaces it.
      for (const auto& [name, value] : p.fields) row[name] = std::isfinite(value) ? nlohmann::json(value) : nlohmann::json();
      for (const auto& [name, value] : p.tags) row[name] = value;
      util::append_json(out, row);
    }));
  });
}

NORVANE_API char* norvane_aggregate_timeseries(NorvaneHandle* handle, const char* timeseries, int64_t start_sec,
                                               int64_t end_sec, int64_t window_sec, const char* aggregation) {
  return with_handle<char*>(handle, kNullHandleRule, nullptr, [&](DbHandle& h) -> char* {
    const auto series = require_text(timeseries, "null timeseries");
    if (!series) return nullptr;
    // A null aggregation means "avg"; the word is matched by the aggregation parser.
    const std::string word = from_c_string(aggregation).value_or("avg");
    const auto function = timeseries::parse_aggregation(word);
    if (!function) {
      set_last_error_message("Unknown aggregation '" + word + "'. Use: avg, sum, min, max, count");
      return nullptr;
    }
    int64_t window = 0;
    const bool overflow = __builtin_mul_overflow(window_sec, kNanosPerSecond, &window);
    // Window cases: 60 gives 60e9 ns; 0 or -3 give a non-positive window and fail; a huge negative
    // value overflows and fails; a huge positive value overflows and is clamped below.
    if ((overflow && window_sec < 0) || (!overflow && window <= 0)) {
      set_last_error_message("window_sec must be > 0");
      return nullptr;
    }
    if (overflow) window = std::numeric_limits<int64_t>::max();
    // The series name is checked only after the aggregation word and the window are accepted.
    if (refuse_unsafe_store_name(*series, "time-series")) return nullptr;
    timeseries::AggregationQuery query;
    query.series = *series;
    // Only the field named "value" is aggregated, so a measurement such as {"value":3} contributes
    // and other fields are ignored.
    query.field = "value";
    query.start = seconds_to_nanos(start_sec);
    query.end = seconds_to_nanos(end_sec);
    query.window = window;
    query.function = *function;
    const auto rows = h.timeseries_store().aggregate(query);
    return to_c_string(json_array_of(rows, [](std::string& out, const timeseries::WindowAggregate& r) {
      out += "{\"count\":" + std::to_string(r.count) + ",\"value\":";
      append_number_or_null(out, r.value);
      // Each window bound is given twice, as truncated whole seconds and as exact nanoseconds.
      out += ",\"window_end\":" + std::to_string(r.window_end / kNanosPerSecond);
      out += ",\"window_end_ns\":" + std::to_string(r.window_end);
      out += ",\"window_start\":" + std::to_string(r.window_start / kNanosPerSecond);
      out += ",\"window_start_ns\":" + std::to_string(r.window_start) + "}";
    }));
  });
}

}  // extern "C"
