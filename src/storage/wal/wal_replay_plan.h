// What the replay at open takes from a log: the records after its last checkpoint record,
// up to the first damage after that record. A checkpoint record is written only once the
// pages holding everything before it are durable, so nothing before it is replayed (an
// older value would go back over a newer page), damage before it included. Damage after it
// ends the replay: the records behind it cannot be put in their place once one before them
// is lost, and the log is cut there.
//
// A checkpoint left by a flush at the memory cap carries that flush's number; the replay
// starts behind the last one the page file has reached (a file that has not reached one
// is older than its log, which the open refuses before it plans).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_scan.h"

namespace norvane::storage {

struct ReplayPlan {
  std::vector<WalEntry> records;  // to apply, in log order
  uint64_t checkpoint_lsn = 0;    // LSN of the last checkpoint record, 0 when there is none
  std::optional<WalDamage> cut;   // the first damage after the checkpoint: the log ends there
  size_t dropped = 0;             // readable records behind `cut`, lost with it
  size_t damage_skipped = 0;      // damaged stretches before the checkpoint, never replayed
};

ReplayPlan plan_replay(WalContents contents, uint64_t page_file_flush = UINT64_MAX);

// Forgets what lies at or past `end` (a torn tail the log's open has cut off since
// `contents` was read).
void trim_to(WalContents& contents, uint64_t end);

}  // namespace norvane::storage
