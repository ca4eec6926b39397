// Wal: the append-only write-ahead log beside a database ("<db path>.wal"). A file of
// frames (u32 LE payload length, then one encoded `WalEntry`); no file header.
//
// Offers: open (finds the next LSN and cuts off a frame left half-written by a crash),
// append of one record or of several with one write call, also as one transaction that
// a Commit record ends (each append reaches the operating system before it returns;
// Commit records, but the one that ends such a transaction (it marks it whole, not
// durable), or every record under `WalSyncMode::Always`, are also forced to stable
// storage), read_all under a recovery mode, read_contents for the replay (every readable
// record, also past damage, and where the damage lies), and truncate (empty the log, LSNs
// start again at 1).
// Owns: the log file's descriptor and the LSN counter. It takes no lock of its own: the
// database serialises appends, reads and truncation behind its log mutex.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_error.h"
#include "storage/wal/wal_scan.h"
#include "util/unique_fd.h"

namespace norvane::storage {

enum class WalCompression : uint8_t { None = 0, Zstd = 1 };
enum class WalSyncMode : uint8_t { Always = 0, OnCommit = 1, Never = 2 };
enum class WalRecoveryMode : uint8_t { Strict = 0, StopAtCorruption = 1, SkipCorrupted = 2 };

// The defaults are what every database log uses.
struct WalSettings {
  WalCompression compression = WalCompression::None;
  WalSyncMode sync_mode = WalSyncMode::OnCommit;
  WalRecoveryMode recovery_mode = WalRecoveryMode::Strict;
};

// Frame payloads above this many bytes mark a damaged log.
inline constexpr uint64_t kWalMaxPayloadBytes = 67'108'864;
// Decompressed records are capped at this many bytes.
inline constexpr size_t kWalMaxDecompressedBytes = 10'485'760;
inline constexpr const char* kWalEventTarget = "norvane_db::storage::wal";

// Where the log of the database file at `database_path` lives.
inline std::string wal_path_of(const std::string& database_path) { return database_path + ".wal"; }

class Wal {
 public:
  // Opens or creates (mode 0600) the log at `path`, creating missing parent directories.
  // An existing log is scanned for its highest good LSN. A torn tail (a frame cut off at
  // the end, or a frame length above 64 MiB or past the end, with no readable frame after
  // it) is cut away, so later appends stay readable; damage that readable frames follow is
  // left for the replay. Fails when the log cannot be read.
  static std::expected<Wal, WalError> open(const std::string& path, WalSettings settings = {});

  Wal(Wal&& other) noexcept;
  Wal& operator=(Wal&& other) noexcept;
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;
  ~Wal() = default;

  // Appends one record with the next LSN (its `lsn` field is ignored) and returns that LSN.
  std::expected<uint64_t, WalError> append(const WalEntryView& entry);
  std::expected<uint64_t, WalError> append(const WalEntry& entry) { return append(entry.view()); }
  // Appends the records with consecutive LSNs in one write call; returns the first LSN.
  // On failure none of them is left in the file.
  std::expected<uint64_t, WalError> append_all(std::span<const WalEntryView> entries);
  // Appends the records as one transaction, in one write call, for a replay that applies
  // them whole or not at all: each carries the first one's LSN as its transaction id (no
  // later append of this log takes that LSN again, so the id names these records alone),
  // and a Commit record of that id follows them. The Commit is not forced, whatever the
  // sync mode says of Commit records: the records reach stable storage with those around
  // them, as a single record does. Returns the first LSN. On failure none of them is left
  // in the file.
  std::expected<uint64_t, WalError> append_group(std::span<const WalEntryView> entries);

  // Every good record in file order, under the log's recovery mode.
  std::expected<std::vector<WalEntry>, WalError> read_all() const;

  // Every readable record in file order and where damage lies between them, whatever the
  // recovery mode: past a damaged frame the reading goes on at the next whole frame whose
  // record checks. What the replay plans from. Fails only when the log cannot be read.
  std::expected<WalContents, WalError> read_contents() const;
  // Reads the log at `path` as `read_contents` does with the default settings, without
  // opening it for appending: nothing is made, cut or changed (an open that may still be
  // refused reads it so). `*missing` tells whether it does not exist.
  static std::expected<WalContents, WalError> inspect(const std::string& path, bool* missing);
  // Opens an existing log as `open` does, from what `inspect` has just read of it (nothing
  // else wrote it since): the log is not read a second time.
  static std::expected<Wal, WalError> open_inspected(const std::string& path, const WalContents& inspected);

  // Where the next append starts: the end of the last complete frame.
  uint64_t end_offset() const { return file_size_; }
  // Takes back every frame appended after `offset` (an earlier `end_offset()`), for a write
  // that failed after its records were logged. Cutting a file shorter needs no space; on
  // failure the log has no writer, so nothing can be appended after the frames.
  std::expected<void, WalError> retract_to(uint64_t offset);

  // Cuts the log back to `offset` (the end of a complete frame) and makes the cut durable,
  // for a damaged part that must not stand before later records.
  std::expected<void, WalError> cut_to(uint64_t offset);

  // Forces every appended record to stable storage (the write-ahead step of a page flush).
  std::expected<void, WalError> sync();

  // Empties the log; the next append gets LSN 1. On failure the log has no writer and
  // every append fails with "WAL not open".
  std::expected<void, WalError> truncate();

  const std::string& path() const { return path_; }
  const WalSettings& settings() const { return settings_; }
  uint64_t next_lsn() const { return next_lsn_.load(); }
  bool has_writer() const { return writer_.valid(); }
  // How many times appends forced the file to stable storage (observability for tests).
  uint64_t forced_syncs() const { return forced_syncs_; }

 private:
  // `open` once the log has been read: `scan` is what it holds, `missing` that it is not there.
  static std::expected<Wal, WalError> open_scanned(const std::string& path, WalSettings settings,
                                                   const WalContents& scan, bool missing);
  Wal(std::string path, WalSettings settings, util::UniqueFd writer, uint64_t next_lsn, uint64_t file_size);
  // Appends `entries` (and, for a group, the Commit record that ends them).
  std::expected<uint64_t, WalError> append_frames(std::span<const WalEntryView> entries, bool group);
  std::expected<void, WalError> write_frames(bool force_sync);

  std::string path_;
  WalSettings settings_;
  util::UniqueFd writer_;
  std::atomic<uint64_t> next_lsn_{1};
  uint64_t file_size_ = 0;  // end of the last complete frame this writer knows of
  // The highest LSN the file has held since it was last emptied (0: none): every append
  // numbers its records above it.
  uint64_t highest_lsn_ = 0;
  uint64_t forced_syncs_ = 0;
  std::string frame_buffer_;  // reused between appends
};

}  // namespace norvane::storage
