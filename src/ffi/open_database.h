// The open-or-create rule of the opening exports: an existing path is opened; only a path
// that does not exist (ENOENT) is created, so an existing file is never replaced. A name
// that another create or a file backup fills between the look and the create is opened as
// it is then, never answered "File exists".
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/database/database.h"

namespace norvane::ffi {

enum class PathState { Exists, Missing };

// Whether `path` exists; any other failure to read its metadata is an I/O error.
storage::DbResult<PathState> path_state(const std::string& path);

// The database at `path`, opened, or created where nothing is. A name that keeps changing
// between the look and the step (filled under a create, gone under an open) is looked at
// again a few times, then answered as a file another handle holds (a Locked Io error).
storage::DbResult<std::unique_ptr<storage::Database>> open_or_create(const std::string& path,
                                                                     std::optional<std::string_view> password);

}  // namespace norvane::ffi
