// What the replay at open takes from a log: the records after its last checkpoint record,
// up to the first damage after that record. A checkpoint record is written only once the
// pages holding everything before it are durable, so nothing before it is replayed (an
// older value would go back over a newer page), damage before it included. Damage after it
// ends the replay: the records behind it cannot be put in their place once one before them
// is lost, and the log is cut there.
//
// A write of several records is one transaction (`Wal::append_group`): its records carry
// the first one's LSN as their transaction id and a Commit record follows them, in one
// append. The replay applies it whole or not at all: when the readable part ends inside
// such a write, before its Commit (a crash kept part of the append: a torn tail, a hole, or
// a cut on the frame boundary before the Commit, which leaves nothing damaged), the write
// goes whole and the log is cut back to its first frame. Records of another transaction
// whose Commit is missing stay in the plan: the replay does not apply them, but they still
// make their table known and raise its counter.
//
// A checkpoint left by a flush at the memory cap carries that flush's number; the replay
// starts behind the last one the page file has reached (a file that has not reached one
// is older than its log, which the open refuses before it plans).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/wal/wal_entry.h"
#include "storage/wal/wal_scan.h"

namespace norvane::storage {

// Where the replay ends the log, and why.
struct LogCut {
  uint64_t offset = 0;  // the log is cut back to this byte
  bool damaged = false;  // at damage (else at a write without its Commit record)
  std::string what;      // e.g. "checksum mismatch at LSN 2"
};

struct ReplayPlan {
  std::vector<WalEntry> records;  // to apply, in log order
  uint64_t checkpoint_lsn = 0;    // LSN of the last checkpoint record, 0 when there is none
  std::optional<LogCut> cut;      // the log ends there
  size_t dropped = 0;             // readable records from `cut` on, lost with it
  size_t damage_skipped = 0;      // damaged stretches before the checkpoint, never replayed
};

ReplayPlan plan_replay(WalContents contents, uint64_t page_file_flush = UINT64_MAX);

// Forgets what lies at or past `end` (a torn tail the log's open has cut off since
// `contents` was read).
void trim_to(WalContents& contents, uint64_t end);

}  // namespace norvane::storage
