// Whole writes at a file offset: every byte of the buffers reaches the system, in one
// vectored call where it can, resumed after a short write or an interruption; whole reads
// at an offset; and a file's length set, resumed after an interruption.
#pragma once
#include <sys/uio.h>

#include <cstdint>
#include <span>

#include "io/io_error.h"

namespace norvane::io {

// Writes the buffers one after the other from `offset`. The iovecs are consumed (changed).
IoResult<void> write_all_at(int fd, std::span<iovec> buffers, uint64_t offset);

// Reads exactly `len` bytes at `offset`: false when the file ends before them. Errors
// read "read failed: {reason}".
IoResult<bool> read_all_at(int fd, uint8_t* out, size_t len, uint64_t offset);

// Makes the file exactly `length` bytes long (ftruncate).
IoResult<void> set_length(int fd, uint64_t length);

}  // namespace norvane::io
