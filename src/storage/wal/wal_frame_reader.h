// Reads the frames of a log file in order through an 8192-byte buffer, for read_all (the
// open and the replay read with the scan of wal_scan.h); not part of the log's public surface.
// A payload is allocated only after its length is known to fit in what is left of the
// file, so a damaged length never makes the reader allocate.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

#include "storage/wal/wal_error.h"
#include "util/unique_fd.h"

namespace norvane::storage {

// A log file opened for reading, with its length at the open.
struct OpenedLog {
  util::UniqueFd fd;
  uint64_t size = 0;
};

// Opens a log for reading without blocking (a FIFO in its place must not make the caller
// wait) and refuses anything but a regular file. Fails with the operating system's error;
// `*missing` (when given) tells whether the failure was that the file does not exist.
std::expected<OpenedLog, WalError> open_log_for_reading(const std::string& path, bool* missing = nullptr);

class WalFrameReader {
 public:
  enum class Step {
    Frame,    // a whole payload was read
    End,      // end of the log (nothing left, or a length field cut off after 1 to 3 bytes)
    CutOff,   // the length was read but the file ends inside the payload
    TooLong,  // the length is above the 64 MiB cap; `last_length()` tells it
  };

  // Fails with the operating system's error; `*missing` (when given) tells whether the
  // failure was that the file does not exist.
  static std::expected<WalFrameReader, WalError> open(const std::string& path, bool* missing = nullptr);

  std::expected<Step, WalError> next(std::string& payload);

  uint32_t last_length() const { return last_length_; }
  // End of the last complete frame: where a cut-off log must be cut back to.
  uint64_t complete_end() const { return complete_end_; }
  uint64_t file_size() const { return file_size_; }

 private:
  WalFrameReader(util::UniqueFd fd, uint64_t file_size) : fd_(std::move(fd)), file_size_(file_size) {}
  // Copies up to `n` bytes into `out`; returns how many, fewer only at end of file.
  std::expected<size_t, WalError> read_up_to(char* out, size_t n);

  util::UniqueFd fd_;
  uint64_t file_size_ = 0;
  uint64_t consumed_ = 0;  // bytes handed out so far
  uint64_t complete_end_ = 0;
  uint32_t last_length_ = 0;
  std::string buffer_ = std::string(8192, '\0');
  size_t buffer_pos_ = 0;
  size_t buffer_len_ = 0;
};

}  // namespace norvane::storage
