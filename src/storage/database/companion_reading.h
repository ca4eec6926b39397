// The companions beside a page file read as an open finds them, before anything is
// written: the double-write copy opened, and read when the open depends on it; the facts
// `plan_companions` decides on; and, for a page file no handle holds, which companion its
// next open still needs. The open and the writers that may replace a page file (a file
// backup) read them here alike.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "io/double_write_file.h"
#include "storage/database/companions.h"
#include "storage/database/database_header.h"
#include "storage/db_error.h"

namespace norvane::storage {

// The copy at `copy_path` of the page file whose page 0 is `header`.
struct CopyFound {
  std::optional<io::DoubleWriteFile> file;  // opened when it exists and can be
  std::optional<std::string> error;         // why an existing copy cannot be opened or read
  io::DoubleWriteFile::Contents contents;   // read when the open depends on it
};
// `depends`: the open depends on the copy (page 0 marked unclean, or a log holding records);
// then it is read as `reading` says.
CopyFound find_copy(const std::string& copy_path, const DatabaseHeader& header, bool depends,
                    io::DoubleWriteFile::Reading reading = io::DoubleWriteFile::Reading::Everything);

// What the log beside a page file holds, as far as the plan asks.
struct LogFacts {
  bool present = false;
  bool empty = true;
  uint64_t last_checkpointed_flush = 0;  // 0: none
};

// The facts of the page file at `path`; they point into `copy`, which must outlive them.
CompanionFacts companion_facts(const std::string& path, const DatabaseHeader& header, const LogFacts& log,
                               const CopyFound& copy);

// The companion an open of the page file at `path` would still need: its log when that
// holds records, its copy when the open would write pages back from it (an unclean
// database's last flush). Never the unclean mark alone, which every file backup carries,
// nor a copy merely not empty. `page_file` is the file open for reading, under a look that
// keeps handles out (file_set.h), and opens wait for the answer: so only page 0, the log's
// length and the copy's header and directory are read, never the copy's images or the
// pages they stand for. Where those would decide, the answer is that the copy is needed
// (a copy whose images are damaged, or whose flush's new pages the file lacks, is said to
// be needed, though the open would write nothing back from it). Nothing is written. An Io
// error when the file or the copy it depends on cannot be read; a page 0 that does not
// decode needs nothing (no open gets past it).
enum class NeededCompanion : uint8_t { None, Log, Copy };
DbResult<NeededCompanion> needed_companion(const std::string& path, int page_file);

}  // namespace norvane::storage
