// The file watchdog: a JSON report on a database file, read without opening a database.
#pragma once
#include <string>

namespace norvane::ffi {

// The report for `path` (NULL allowed). Reads only the first bytes it checks, so files
// of any size cost the same.
std::string watchdog_report(const char* path);

}  // namespace norvane::ffi
