// Whether a path may be replaced by a file this library writes. Copies of a database
// (backups, snapshots) are written to a temporary file and renamed over their target; a
// rename would silently swap a device, FIFO, socket or directory for a regular file, so
// such targets are refused instead.
#pragma once
#include <optional>
#include <string>

namespace norvane::util {

// Why `path` is no regular file to replace ("{path} is a FIFO, not a regular file";
// "{path} is a symbolic link to a character device, not a regular file"), or nullopt when
// nothing is there (or it cannot be examined), it is a regular file, or a symbolic link to
// one or to nothing.
// Looks at the path only (lstat/stat): never opens it, so a FIFO or device never blocks.
std::optional<std::string> refuse_non_regular_target(const std::string& path);

}  // namespace norvane::util
