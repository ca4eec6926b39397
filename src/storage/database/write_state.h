// WriteState: what a Database has changed that its page file does not hold yet, kept in one
// place. Every flag here is set and cleared only through these calls; the Database reports
// what each write did and what each flush made durable.
//
// - Engine rows: the rows of "_sys_metadata" that mirror state the Database keeps in memory
//   (the catalogue; the constraints with their registry of unique values). A record write
//   changes that state in memory only: the rows are written when they differ from what the
//   tree holds, at a sync, a close, a file backup or a memory-cap flush (into the tree just
//   before the pages are flushed, unlogged: the log holds what they derive from until the
//   pages are durable), or logged by the writes a replay cannot derive from records (a
//   table made or dropped, a constraint defined). A row the file has never held counts as
//   unwritten, though nothing changed.
// - Whether anything changed since the last sync that succeeded (a close syncs only then).
// - The sync policy's count of writes since the last sync, and the time of that sync.
//
// A write that fails puts the flags back with `restore`.
//
// The rows of the tree's free set (free_page_rows.h) are the one engine row kept elsewhere:
// which of them changed is known only to the set itself (btree/free_pages.h), since a write
// taken back frees pages too and putting the flags here back must not forget that; every
// flush writes the changed ones, after every other write of the flush.
#pragma once
#include <chrono>
#include <cstdint>

namespace norvane::storage {

// The engine rows that mirror in-memory state. Another such row joins by a value here and
// its encoding in the Database.
enum class EngineRow : uint8_t {
  Catalogue,    // "tables", "auto_ids", "row_counts", written together
  Constraints,  // "constraints" and the blocks of unique values that changed (the manager knows which)
};
inline constexpr EngineRow kEngineRows[] = {EngineRow::Catalogue, EngineRow::Constraints};

// A set of engine rows.
class EngineRows {
 public:
  constexpr EngineRows() = default;
  constexpr EngineRows(EngineRow row) : bits_(bit(row)) {}  // a set of one
  static constexpr EngineRows all() {
    EngineRows rows;
    for (EngineRow row : kEngineRows) rows |= row;
    return rows;
  }

  constexpr bool contains(EngineRow row) const { return (bits_ & bit(row)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr EngineRows& operator|=(EngineRows other) {
    bits_ |= other.bits_;
    return *this;
  }
  constexpr EngineRows operator|(EngineRows other) const { return other |= *this; }
  constexpr EngineRows without(EngineRows other) const {
    EngineRows rows;
    rows.bits_ = static_cast<uint8_t>(bits_ & ~other.bits_);
    return rows;
  }
  constexpr bool operator==(const EngineRows&) const = default;

 private:
  static constexpr uint8_t bit(EngineRow row) { return static_cast<uint8_t>(1u << static_cast<unsigned>(row)); }
  uint8_t bits_ = 0;
};

class WriteState {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WriteState(Clock::time_point now) : last_sync_(now) {}

  // Every flag at once, for a write that is taken back whole.
  struct Snapshot {
    EngineRows unwritten;
    bool changed_since_sync = false;
    uint64_t pending_writes = 0;
  };
  Snapshot snapshot() const { return {unwritten_, changed_since_sync_, pending_writes_}; }
  void restore(const Snapshot& before) {
    unwritten_ = before.unwritten;
    changed_since_sync_ = before.changed_since_sync;
    pending_writes_ = before.pending_writes;
  }

  // --- engine rows ----------------------------------------------------------------------
  // The in-memory state behind `rows` changed: they are written at the next flush.
  void rows_changed(EngineRows rows) {
    if (rows.empty()) return;
    unwritten_ |= rows;
    changed_since_sync_ = true;
  }
  // The file holds no `rows` yet: the next flush writes them, though nothing changed (a
  // close with nothing changed still writes nothing).
  void rows_never_stored(EngineRows rows) { unwritten_ |= rows; }
  // The tree holds `rows` as memory does (logged by a write, or written for a flush).
  void rows_written(EngineRows rows) { unwritten_ = unwritten_.without(rows); }
  EngineRows unwritten_rows() const { return unwritten_; }

  // --- since the last sync --------------------------------------------------------------
  // A page, the header or in-memory state a sync writes changed.
  void something_changed() { changed_since_sync_ = true; }
  bool changed_since_sync() const { return changed_since_sync_; }

  // One write counted by the sync policy.
  void count_write() { ++pending_writes_; }
  uint64_t pending_writes() const { return pending_writes_; }
  // Writes were counted since the last sync.
  bool dirty() const { return pending_writes_ != 0; }
  Clock::time_point last_sync() const { return last_sync_; }
  void set_last_sync(Clock::time_point when) { last_sync_ = when; }

  // A sync made the pages durable and emptied the log (the rows it wrote are reported by
  // `rows_written`).
  void synced(Clock::time_point now) {
    changed_since_sync_ = false;
    pending_writes_ = 0;
    last_sync_ = now;
  }

 private:
  EngineRows unwritten_;
  bool changed_since_sync_ = false;
  uint64_t pending_writes_ = 0;
  Clock::time_point last_sync_;
};

}  // namespace norvane::storage
