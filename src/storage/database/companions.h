// What an open makes of the two files beside the page file: the double-write copy of the
// last flush and the log. The page file's state is the flush number F in page 0 (the last
// flush that wrote it); the copy carries the F of the flush that wrote it, and a flush at
// the memory cap leaves a checkpoint record carrying its F in the log.
//
// A crash leaves the copy at page 0's F (that flush may still be landing in place) or at
// F + 1 (the next flush was cut short; its copy then proves its new pages on disk and page
// 0 marked unclean), and no checkpoint above the flush the copy brings the file to. So the
// page file may be one flush ahead of its log, never behind: anything else means the page
// file is older than its companions (a file restored without them, or copied from a live
// database before them), and replaying the log over it would leave a silent hole. Such an
// open is refused, naming the page file; one whose copy is missing, foreign, older than
// the file or damaged where it is needed is refused naming the copy. Both refusals are
// Corrupted errors, each of its own cause, and come before the open writes anything.
// A copy that names page 0's flush tokens is foreign also when its number fits but the
// token does not: at F it must name page 0's token as the one its flush left, at F + 1 as
// the one its flush found. The flush number alone is shared by a backup that was opened
// and went on on its own, and by another database of the same second.
//
// Only an open whose page 0 is marked unclean, or whose log is not empty, looks at the
// copy: a clean page 0 is written only by a flush that writes nothing else in place, after
// a complete one, so it never stands beside a half-written flush.
//
// Files from before the flush counter (F = 0 in page 0, and no copy of this version that
// belongs to them) open as they always did: an older version's copy only mends torn pages.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "io/double_write_file.h"
#include "storage/db_error.h"

namespace norvane::storage {

// What lies on disk, as the open found it before writing anything.
struct CompanionFacts {
  std::string path;          // the page file
  uint64_t page_flush = 0;   // F in page 0
  uint64_t page_token = 0;   // page 0's flush token (0: a file from before the token)
  bool page_marked = false;  // page 0's unclean mark
  bool log_present = false;
  bool log_empty = true;
  uint64_t log_flush = 0;  // the highest F a checkpoint record of the log carries (0: none)
  enum class Copy { Missing, Unreadable, Read } copy = Copy::Missing;
  std::string copy_error;                                    // Unreadable: why
  const io::DoubleWriteFile::Contents* contents = nullptr;  // Read
};

// What the open does before it reads the tree.
struct CompanionPlan {
  enum class Action {
    Trust,        // the page file holds its last flush whole: nothing to put back
    WriteBack,    // write the copy's images back, then read page 0 again
    RestoreTorn,  // an older version's copy: put back the pages that are torn
    Unusable,     // the copy cannot be read, and this file needs none: open read-only
  };
  Action action = Action::Trust;
  bool reads_copy = false;  // the open depends on the copy (an unclean open, or a log to replay)
};

// Whether the page file holds `page` with exactly the CRC `crc`.
using StoredPageCheck = std::function<bool(uint32_t page, uint32_t crc)>;

// The plan, or the Corrupted error that refuses the open.
DbResult<CompanionPlan> plan_companions(const CompanionFacts& facts, const StoredPageCheck& stored_has);

}  // namespace norvane::storage
