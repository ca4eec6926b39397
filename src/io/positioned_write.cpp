/*
 * Loops over pwritev, pread and ftruncate until the whole request is done, retrying on EINTR and
 * turning any other errno into an IoError.
 */
#include "io/positioned_write.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace norvane::io {

IoResult<void> write_all_at(int fd, std::span<iovec> buffers, uint64_t offset) {
  size_t first = 0;
  while (first < buffers.size()) {
    // Empty buffers are skipped first, so a call never starts on one and returns 0 as if stuck.
    if (buffers[first].iov_len == 0) {
      ++first;
      continue;
    }
    // At most IOV_MAX buffers go per call; the rest follow once these are consumed.
    const int count = static_cast<int>(std::min<size_t>(buffers.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd, buffers.data() + first, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return std::unexpected(IoError::from_errno(err, std::generic_category().message(err)));
    }
    if (n == 0) return std::unexpected(IoError::io("write returned no progress"));
    // A short write trims the iovecs: two 4096-byte buffers and n = 6000 leave the first empty and
    // the second 1904 bytes in, 2192 to go.
    offset += static_cast<uint64_t>(n);
    size_t left = static_cast<size_t>(n);
    while (left > 0 && first < buffers.size()) {
      const size_t take = std::min(left, buffers[first].iov_len);
      buffers[first].iov_base = static_cast<uint8_t*>(buffers[first].iov_base) + take;
      buffers[first].iov_len -= take;
      left -= take;
      if (buffers[first].iov_len == 0) ++first;
    }
  }
  return {};
}

IoResult<bool> read_all_at(int fd, uint8_t* out, size_t len, uint64_t offset) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return std::unexpected(IoError::from_errno(err, "read failed: " + std::generic_category().message(err)));
    }
    // End of file before `len` bytes gives false, not an error.
    if (n == 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

IoResult<void> set_length(int fd, uint64_t length) {
  while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) {
      const int err = errno;
      return std::unexpected(IoError::from_errno(err, std::generic_category().message(err)));
    }
  }
  return {};
}

}  // namespace norvane::io
