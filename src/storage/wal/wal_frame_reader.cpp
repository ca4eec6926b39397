/*
 * Reads a log file as a series of frames, each a 4-byte little-endian length followed by that many
 * payload bytes. `open_log_for_reading` opens the file without blocking, checks its type and
 * records its size; `WalFrameReader::open` wraps it. `next` reads a length and checks it against
 * the cap and the remaining bytes before allocating anything, then reads the payload through
 * `read_up_to`. That method serves bytes from the 8192-byte buffer or reads large runs directly.
 * `consumed_` never passes the size recorded at open.
 */
#include "storage/wal/wal_frame_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/wal/wal.h"

namespace norvane::storage {

std::expected<OpenedLog, WalError> open_log_for_reading(const std::string& path, bool* missing) {
  // Reset first, so every failure other than a missing file leaves it false.
  if (missing) *missing = false;
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // errno is saved before any later call can overwrite it.
    const int err = errno;
    if (missing) *missing = err == ENOENT;
    return std::unexpected(WalError::from_errno(err, "WAL open failed"));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(WalError::from_errno(errno, "WAL stat failed"));
  // A directory is a log that cannot be opened; anything else but a regular file is refused.
  if (S_ISDIR(st.st_mode)) return std::unexpected(WalError::from_errno(EISDIR, "WAL open failed"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(WalError{WalErrorKind::NotRegular, "WAL is not a regular file: " + path});
  return OpenedLog{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

std::expected<WalFrameReader, WalError> WalFrameReader::open(const std::string& path, bool* missing) {
  auto opened = open_log_for_reading(path, missing);
  if (!opened) return std::unexpected(opened.error());
  return WalFrameReader(std::move(opened->fd), opened->size);
}

std::expected<size_t, WalError> WalFrameReader::read_up_to(char* out, size_t n) {
  // Only the bytes the file held at open are read: a file that keeps growing, or a device
  // that never ends, cannot keep the reader going.
  const uint64_t left = file_size_ > consumed_ ? file_size_ - consumed_ : 0;
  // For example, with size 100, 96 bytes consumed and `n` 8, `n` becomes 4.
  n = static_cast<size_t>(std::min<uint64_t>(n, left));
  size_t done = 0;
  while (done < n) {
    if (buffer_pos_ == buffer_len_) {
      // Large payloads go straight into their destination; small reads refill the buffer.
      if (n - done >= buffer_.size()) {
        const ssize_t got = ::read(fd_.get(), out + done, n - done);
        if (got < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(WalError::from_errno(errno, "WAL read failed"));
        }
        // Zero means the file ended before its recorded size; `done` then stays below `n`.
        if (got == 0) break;
        done += static_cast<size_t>(got);
        continue;
      }
      const ssize_t got = ::read(fd_.get(), buffer_.data(), buffer_.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(WalError::from_errno(errno, "WAL read failed"));
      }
      if (got == 0) break;
      buffer_pos_ = 0;
      buffer_len_ = static_cast<size_t>(got);
    }
    const size_t take = std::min(n - done, buffer_len_ - buffer_pos_);
    std::memcpy(out + done, buffer_.data() + buffer_pos_, take);
    buffer_pos_ += take;
    done += take;
  }
  // Only bytes actually delivered count, not bytes still waiting in the buffer.
  consumed_ += done;
  return done;
}

std::expected<WalFrameReader::Step, WalError> WalFrameReader::next(std::string& payload) {
  char len_bytes[4];
  auto got = read_up_to(len_bytes, 4);
  if (!got) return std::unexpected(got.error());
  // A length of 0 to 3 bytes is treated as the end of the log, not as damage.
  if (*got < 4) return Step::End;
  uint32_t length = 0;
  // Little-endian: the bytes 10 00 00 00 (hex) give 16.
  for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(static_cast<uint8_t>(len_bytes[i])) << (8 * i);
  // Recorded before the checks, so the caller can report it after `TooLong`.
  last_length_ = length;
  if (length > kWalMaxPayloadBytes) return Step::TooLong;
  const uint64_t left = file_size_ > consumed_ ? file_size_ - consumed_ : 0;
  // Checked before the resize, so a damaged length never allocates more than the file still holds.
  if (length > left) return Step::CutOff;
  payload.resize(length);
  got = read_up_to(payload.data(), length);
  if (!got) return std::unexpected(got.error());
  // The file shrank after it was opened.
  if (*got < length) return Step::CutOff;
  // Advances only after a whole frame has been read.
  complete_end_ = consumed_;
  return Step::Frame;
}

}  // namespace norvane::storage
