/*
 * Turns the listener's refusal of a file call into the file layer's IoResult error value.
 */
#include "io/file_events.h"

#include <system_error>

namespace norvane::io {

IoResult<void> allow(FileCall call, const std::string& path) {
  const int err = refusal(call, path);
  // A nonzero refusal reads as a failed system call: an Io error carrying that error number and
  // its message.
  if (err != 0) return std::unexpected(IoError::from_errno(err, std::generic_category().message(err)));
  return {};
}

}  // namespace norvane::io
