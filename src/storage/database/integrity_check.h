// The integrity check of a database as it stands: every page reachable from the root
// (checksums and structure), every table of the catalogue counted, and its records
// compared with the catalogue's row count. It reads only the database, so every handle of
// one file gives the same answer; what an open's recovery did (a log cut after a power
// cut) is announced by the open when it happens, not kept here. The C interface's check
// and the statement language's VERIFY both answer with it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "storage/database/database.h"

namespace norvane::storage {

struct IntegrityReport {
  std::vector<std::string> issues;  // one per fault found, tables first, then pages
  uint64_t pages_checked = 0;
  uint64_t tables_verified = 0;
  bool valid() const { return issues.empty(); }
};

IntegrityReport check_integrity(Database& db);

}  // namespace norvane::storage
