// The file layer's view of the listener in util/file_events.h: the page file, the log and
// the double-write file report through it like every other file writer of the library.
// Here only what the file layer adds: a refusal as its own error value.
#pragma once
#include <string>

#include "io/io_error.h"
#include "util/file_events.h"

namespace norvane::io {

using util::FileCall;
using util::FileEvents;
using util::file_events;
using util::refusal;
using util::remove_name;
using util::rename_without_replacing;
using util::set_file_events;
using util::sync_folder_of;

// The listener's answer for the file layer's own calls: nothing, or the refusal as the
// system call's own failure would read.
IoResult<void> allow(FileCall call, const std::string& path);

}  // namespace norvane::io
