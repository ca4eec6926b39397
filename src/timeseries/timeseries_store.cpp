#include "timeseries/timeseries_store.h"

#include <mutex>
#include <optional>
#include <system_error>

#include "storage/compression/compressor.h"
#include "util/duration.h"
#include "timeseries/measurement.h"
#include "util/named_records.h"
#include "util/atomic_file.h"
#include "util/binary_codec.h"
#include "util/clock.h"
#include "util/store_name.h"

namespace norvane::timeseries {
namespace {

constexpr std::string_view kSeriesWhat = "time-series";

std::string not_defined_message(std::string_view series) {
  return "Time-series '" + std::string(series) + "' does not exist. Use CREATE TIMESERIES first.";
}

}  // namespace

TimeSeriesStore::TimeSeriesStore(std::filesystem::path dir, std::shared_ptr<storage::Compressor> compressor)
    : folder_(std::move(dir)), compressor_(std::move(compressor)) {}

TimeSeriesStore::~TimeSeriesStore() { (void)flush(); }

std::string TimeSeriesStore::points_path(std::string_view series) const {
  return folder_.file(points_file_name(series));
}

bool TimeSeriesStore::is_defined(std::string_view series) const {
  std::shared_lock lock(definitions_lock_);
  return definitions_.contains(std::string(series));
}

void TimeSeriesStore::load_definitions() {
  folder_.remove_leftover_temporaries(kFilePrefix);
  const std::string path = folder_.file(kDefinitionsFileName);
  auto bytes = util::read_whole_file(path);
  if (!bytes) {
    if (bytes.error().kind != util::FileErrorKind::Missing) definitions_file_unreadable_ = true;
    return;
  }
  std::string text = std::move(*bytes);
  if (compressor_) {
    auto plain = storage::Compressor::decompress(text);
    if (!plain) {
      definitions_file_unreadable_ = true;
      return;
    }
    text = std::move(*plain);
  }
  if (!util::is_valid_utf8(text)) {
    definitions_file_unreadable_ = true;
    return;
  }
  auto definitions = decode_definitions(text);
  if (!definitions) {
    definitions_file_unreadable_ = true;
    return;
  }

  PointsMap points;
  for (const auto& [series, def] : *definitions) {
    if (!util::is_safe_store_name(series)) continue;  // never a file of ours
    auto lines = util::read_whole_file(points_path(series));
    if (!lines) continue;
    SeriesPoints loaded;
    util::for_each_line(*lines, [&](std::string_view line) {
      if (auto point = decode_point_line(line)) loaded.append(std::move(*point));
    });
    if (loaded.size() > 0) points.emplace(series, std::move(loaded));
  }

  std::scoped_lock lock(points_lock_, definitions_lock_);
  definitions_ = std::move(*definitions);
  points_ = std::move(points);
}

std::expected<void, std::string> TimeSeriesStore::save_definitions() const {
  std::shared_lock lock(definitions_lock_);
  return write_definitions_locked();
}

std::expected<void, std::string> TimeSeriesStore::write_definitions_locked() const {
  std::string bytes = encode_definitions(definitions_);
  if (compressor_) bytes = std::move(compressor_->compress(bytes).bytes);
  const std::string path = folder_.file(kDefinitionsFileName);
  // Keep a file that did not load for inspection instead of writing over it.
  if (definitions_file_unreadable_.exchange(false)) {
    if (auto moved = folder_.move_aside(path); !moved) {
      definitions_file_unreadable_ = true;
      return std::unexpected("Cannot save time-series definitions: the unreadable file could not be kept aside: " +
                             moved.error());
    }
  }
  if (auto written = folder_.replace(path, bytes); !written) {
    return std::unexpected("Cannot save time-series definitions: " + written.error());
  }
  return {};
}

std::expected<void, std::string> TimeSeriesStore::create(std::string_view name, std::string_view ttl) {
  if (auto safe = util::check_store_name(name, kSeriesWhat); !safe) return std::unexpected(safe.error());
  auto seconds = util::parse_ttl(ttl);
  if (!seconds) return std::unexpected(seconds.error());

  TimeSeriesDef def{std::string(name), {}, {}, *seconds, util::unix_seconds()};
  std::unique_lock points_lock(points_lock_);
  std::unique_lock definitions_lock(definitions_lock_);
  std::optional<TimeSeriesDef> previous;
  if (auto it = definitions_.find(def.name); it != definitions_.end()) previous = it->second;
  const std::string key = def.name;
  if (!previous) {
    // A new series starts empty even if an earlier one of this name left points behind
    // (a drop whose removal failed, or a crash): those go first, and for good, before the
    // definition can name the file again.
    points_.erase(key);
    std::scoped_lock batch_lock(batch_lock_);
    batch_.discard(name);
    auto removed = appender_.remove(points_path(name));
    if (!removed) return std::unexpected("Cannot create time-series '" + key + "': " + removed.error());
    if (*removed) {
      if (auto synced = folder_.sync_names(); !synced) {
        return std::unexpected("Cannot create time-series '" + key + "': " + synced.error());
      }
    }
  }
  definitions_.insert_or_assign(key, std::move(def));
  // The file is written while both locks are held, so a failed write can be taken back
  // before anyone sees the new definition.
  if (auto saved = write_definitions_locked(); !saved) {
    if (previous) {
      definitions_.insert_or_assign(key, std::move(*previous));
    } else {
      definitions_.erase(key);
    }
    return std::unexpected(saved.error());
  }
  return {};
}

std::expected<bool, std::string> TimeSeriesStore::drop_series(std::string_view name) {
  std::unique_lock points_lock(points_lock_);
  std::unique_lock definitions_lock(definitions_lock_);
  const auto it = definitions_.find(std::string(name));
  if (it == definitions_.end()) return false;
  TimeSeriesDef removed = std::move(it->second);
  definitions_.erase(it);
  if (auto saved = write_definitions_locked(); !saved) {
    definitions_.emplace(std::string(name), std::move(removed));
    return std::unexpected(saved.error());
  }
  if (auto points = points_.find(name); points != points_.end()) points_.erase(points);
  std::scoped_lock batch_lock(batch_lock_);
  if (util::is_safe_store_name(name)) {
    batch_.discard(name);
    (void)appender_.remove(points_path(name));
  }
  (void)write_batch_locked();  // the other series' points; a failure keeps them waiting
  return true;
}

std::vector<TimeSeriesDef> TimeSeriesStore::list() const {
  std::shared_lock lock(definitions_lock_);
  std::vector<TimeSeriesDef> defs;
  defs.reserve(definitions_.size());
  for (const auto& [name, def] : definitions_) defs.push_back(def);
  return defs;
}

std::expected<void, std::string> TimeSeriesStore::insert_measurement(std::string_view series,
                                                                     Measurement measurement) {
  // Reused by every insert on this thread, so a steady stream of points allocates nothing.
  thread_local PointParts parts;
  const int64_t now = measurement.timestamp_ns ? 0 : util::unix_nanos();
  if (auto read = read_point_parts(measurement, now, parts); !read) {
    // An undefined series is the first thing to report.
    if (!is_defined(series)) return std::unexpected(not_defined_message(series));
    return std::unexpected(read.error());
  }
  if (auto safe = util::check_store_name(series, kSeriesWhat); !safe) return std::unexpected(safe.error());

  std::unique_lock lock(points_lock_);
  // Checked under the points lock, so a drop cannot slip in between and leave a point (or
  // a points file) behind for a series that no longer exists.
  if (!is_defined(series)) return std::unexpected(not_defined_message(series));
  std::scoped_lock batch_lock(batch_lock_);
  // A batch that is still full could not be written when it filled: try again, and take
  // no more points while it cannot be written.
  if (batch_.full()) {
    if (auto written = write_batch_locked(); !written) {
      return std::unexpected("Cannot store measurement of time-series '" + std::string(series) +
                             "': " + written.error());
    }
  }
  auto it = points_.find(series);
  if (it == points_.end()) it = points_.emplace(std::string(series), SeriesPoints{}).first;
  const PointView stored = it->second.append(parts);
  std::string& lines = batch_.lines_for(series);
  const size_t before = lines.size();
  stored.shape->append_line(lines, stored.values, stored.timestamp);
  batch_.added(lines.size() - before);
  if (batch_.full()) (void)write_batch_locked();  // a failure is reported by the next insert
  return {};
}

std::expected<void, std::string> TimeSeriesStore::flush() const {
  std::scoped_lock batch_lock(batch_lock_);
  auto written = write_batch_locked();
  if (!written) return std::unexpected("Cannot write time-series points: " + written.error());
  return {};
}

std::expected<void, std::string> TimeSeriesStore::sync() {
  {
    std::scoped_lock batch_lock(batch_lock_);
    if (auto written = write_batch_locked(); !written) {
      return std::unexpected("Cannot write time-series points: " + written.error());
    }
    if (auto forced = appender_.sync(); !forced) {
      return std::unexpected("Cannot make the time-series store durable: " + forced.error());
    }
  }
  if (auto synced = folder_.sync_names(); !synced) {
    return std::unexpected("Cannot make the time-series store durable: " + synced.error());
  }
  return {};
}

std::expected<void, std::string> TimeSeriesStore::write_batch_locked() const {
  return batch_.write(appender_, [this](std::string_view series) { return points_path(series); });
}

std::vector<MeasurementPoint> TimeSeriesStore::query(std::string_view series, int64_t start, int64_t end) const {
  (void)flush();  // a failure keeps the lines waiting; the answer comes from memory
  std::vector<MeasurementPoint> copies;
  std::shared_lock lock(points_lock_);
  const auto it = points_.find(series);
  if (it == points_.end()) return copies;
  it->second.for_each_in_range(start, end, [&](const PointView& point) { copies.push_back(point.to_point()); });
  return copies;
}

std::vector<WindowAggregate> TimeSeriesStore::aggregate(const AggregationQuery& query) const {
  (void)flush();  // a failure keeps the lines waiting; the answer comes from memory
  if (query.start >= query.end || query.window <= 0) return {};
  WindowSampler sampler(query);
  {
    std::shared_lock lock(points_lock_);
    const auto it = points_.find(query.series);
    if (it == points_.end()) return {};
    it->second.for_each_in_range(query.start, query.end, [&](const PointView& point) { sampler.add(point); });
  }
  return std::move(sampler).finish();
}

}  // namespace norvane::timeseries
