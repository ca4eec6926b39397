// TimeSeriesStore: the series of one directory ("_timeseries" beside a database file).
// Owns the series definitions (kept in "_ts_defs.json", rewritten atomically at every
// change) and the measurement points of each series (in memory, and one JSON line per
// point in "_ts_{name}.ndjson"). Point lines are written in batches: when a batch fills
// (4,096 points or 1 MiB), and at every query, aggregation, drop, flush and destruction.
// A clean close keeps every point; a killed process loses at most the batch not yet
// written. `sync` writes the batch and forces every points file and name to disk, so a
// power cut after it keeps every change made before; the definitions file is replaced
// through a temporary file forced before its rename, so it is always the old or the new
// one. Range queries and window aggregation read the points. Both files are the owner's
// only (0600); a points file an older version left wider is narrowed when it is next
// appended to.
//
// Failures are message texts. A definitions file that cannot be written fails the create
// or drop, which then changes nothing. A batch of point lines that cannot be written stays
// waiting, and inserts are refused while it is full. Series names become
// file names, so names with "/", "\", control characters, "." and ".." are refused.
//
// Thread safety: definitions and points each sit behind a reader-writer lock, the batch
// behind a mutex; nested locks are taken in the order points, definitions, batch.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "timeseries/aggregation.h"
#include "timeseries/point_batch.h"
#include "timeseries/series_files.h"
#include "timeseries/series_points.h"
#include "timeseries/series_types.h"
#include "util/line_appender.h"
#include "util/store_folder.h"
#include "util/string_hash.h"

namespace norvane::storage {
class Compressor;
}

namespace norvane::timeseries {

class TimeSeriesStore {
 public:
  // Makes the store for `dir` (created with its parents when missing; a failure is
  // ignored) with no definitions and no points. `compressor`, when given, frames the
  // definitions file. Call `load_definitions` next.
  explicit TimeSeriesStore(std::filesystem::path dir, std::shared_ptr<storage::Compressor> compressor = nullptr);
  ~TimeSeriesStore();
  TimeSeriesStore(const TimeSeriesStore&) = delete;
  TimeSeriesStore& operator=(const TimeSeriesStore&) = delete;

  // Reads the definitions file, then the points file of each defined series (bad lines
  // are skipped). A missing or unreadable definitions file leaves the store empty; one that
  // does not read is renamed aside before the next save would overwrite it. What a save
  // cut short by a crash left in the directory is removed.
  void load_definitions();

  // Defines `name` with a Duration text TTL ("30d", "0"...). An existing definition is
  // replaced (its points stay); a new one starts without points. A definitions file that
  // cannot be written fails the call and leaves the definitions as they were.
  std::expected<void, std::string> create(std::string_view name, std::string_view ttl);
  // Removes the definition, the points and the points file; false when `name` was not
  // defined. A definitions file that cannot be written fails the call and keeps the series.
  std::expected<bool, std::string> drop_series(std::string_view name);
  // Copies of all definitions (no defined order).
  std::vector<TimeSeriesDef> list() const;

  // Appends one point to a defined series and holds its line for the next batch write.
  // Errors: "Time-series '{}' does not exist. Use CREATE TIMESERIES first.",
  // "At least one numeric field is required for a measurement.", a refused name, or a full
  // batch that still cannot be written (nothing is kept then).
  std::expected<void, std::string> insert_measurement(std::string_view series, Measurement measurement);

  // Copies of the points with start <= timestamp <= end, in insertion order; none for an
  // unknown series.
  std::vector<MeasurementPoint> query(std::string_view series, int64_t start, int64_t end) const;
  // Window rows of the query (see aggregation.h); the values are copied under the lock and
  // the windows computed after releasing it.
  std::vector<WindowAggregate> aggregate(const AggregationQuery& query) const;

  // Writes the point lines held back since the last write (see point_batch.h); lines that
  // cannot be written stay waiting, and "Cannot write time-series points: " with the first
  // error text is returned. Queries, aggregations, drops and the destructor call it too.
  std::expected<void, std::string> flush() const;

  // Writes the batch (see flush), then forces every points file appended to and every
  // name made or removed since the last sync. What fails stays owed to the next call.
  std::expected<void, std::string> sync();

  // Rewrites "_ts_defs.json" from memory (atomically), or says why it could not.
  std::expected<void, std::string> save_definitions() const;

  const std::filesystem::path& dir() const { return folder_.path(); }

 private:
  using PointsMap = util::StringMap<SeriesPoints>;

  std::string points_path(std::string_view series) const;
  bool is_defined(std::string_view series) const;  // takes the definitions read lock
  std::expected<void, std::string> write_definitions_locked() const;  // definitions lock held
  std::expected<void, std::string> write_batch_locked() const;        // batch lock held

  mutable util::StoreFolder folder_;
  mutable std::shared_mutex definitions_lock_;
  DefinitionMap definitions_;
  mutable std::shared_mutex points_lock_;
  PointsMap points_;
  mutable std::mutex batch_lock_;    // taken after the other two when nested
  mutable PointBatch batch_;         // guarded by batch_lock_
  mutable util::LineAppender appender_{64, 0600, &folder_};  // guarded by batch_lock_
  std::shared_ptr<storage::Compressor> compressor_;
  mutable std::atomic<bool> definitions_file_unreadable_{false};
};

}  // namespace norvane::timeseries
