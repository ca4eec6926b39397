#include "timeseries/measurement.h"

#include "util/number_text.h"

namespace norvane::timeseries {

std::optional<double> read_decimal_number(std::string_view text) { return util::parse_decimal_double(text); }

std::expected<MeasurementPoint, std::string> make_point(Measurement measurement, int64_t now_ns) {
  MeasurementPoint point;
  point.timestamp = measurement.timestamp_ns.value_or(now_ns);
  for (auto& [name, value] : measurement.numbers) point.fields.insert_or_assign(std::move(name), value);
  for (auto& [name, text] : measurement.texts) {
    if (const auto number = read_decimal_number(text)) {
      point.fields.insert_or_assign(std::move(name), *number);
    } else {
      point.tags.insert_or_assign(std::move(name), std::move(text));
    }
  }
  if (point.fields.empty()) return std::unexpected(std::string("At least one numeric field is required for a measurement."));
  return point;
}

}  // namespace norvane::timeseries
