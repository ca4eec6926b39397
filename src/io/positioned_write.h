// Whole writes at a file offset: every byte of the buffers reaches the system, in one
// vectored call where it can, resumed after a short write or an interruption; and a
// file's length set, resumed after an interruption.
#pragma once
#include <sys/uio.h>

#include <cstdint>
#include <span>

#include "io/io_error.h"

namespace norvane::io {

// Writes the buffers one after the other from `offset`. The iovecs are consumed (changed).
IoResult<void> write_all_at(int fd, std::span<iovec> buffers, uint64_t offset);

// Makes the file exactly `length` bytes long (ftruncate).
IoResult<void> set_length(int fd, uint64_t length);

}  // namespace norvane::io
