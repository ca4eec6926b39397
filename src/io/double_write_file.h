// DoubleWriteFile: "<database file>.dwb", the durable copy of the pages a flush is about to
// overwrite in place. A power cut in the middle of an in-place write can leave a page half
// old, half new; its sealed image is then still whole here, and the next open puts it back.
//
// The file holds the images of one flush: a header (magic "NVDW", version, the owner (the
// database header's `created_at`, so a file left by another database is not used), the
// flush's sequence number, the image count, a CRC over header and directory), a directory
// of (page number, CRC of the image), then the images, page-aligned. Each flush writes it
// anew from offset 0, and the in-place writes start only once it is durable: a copy that
// fails its own checks means its flush overwrote nothing, and is ignored.
//
// Owns the file's descriptor. Made (mode 0600) and opened only by the holder of the
// database file's lock.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/io_error.h"
#include "io/page_cache.h"
#include "io/page_size.h"
#include "util/unique_fd.h"

namespace norvane::io {

inline std::string double_write_path_of(const std::string& database_path) { return database_path + ".dwb"; }

class DoubleWriteFile {
 public:
  // The images a verified file holds.
  struct Contents {
    uint64_t sequence = 0;
    std::vector<uint32_t> pages;
    std::vector<std::array<uint8_t, kPageSize>> images;  // images[i] belongs to pages[i]
  };

  // Makes the file empty at `path` with mode 0600 (a file left there by a database that no
  // longer exists is emptied).
  static IoResult<DoubleWriteFile> create(const std::string& path);
  // Opens the existing file for reading and writing.
  static IoResult<DoubleWriteFile> open(const std::string& path);

  // Writes the images of one flush (sealed, in page order, page 0 never among them) from
  // offset 0 and starts their writeback; durable only after `sync`.
  IoResult<void> write(uint64_t owner, std::span<const PageCache::Dirty> pages);
  IoResult<void> sync();
  // The images, when the file verifies and belongs to `owner`; nullopt when it does not
  // (empty, torn, damaged, another database's). An error when it cannot be read.
  IoResult<std::optional<Contents>> read(uint64_t owner) const;

  const std::string& path() const { return path_; }
  uint64_t sequence() const { return sequence_; }
  // Bytes the last write handed to the system.
  uint64_t last_write_bytes() const { return last_write_bytes_; }

 private:
  DoubleWriteFile(std::string path, util::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  std::string path_;
  util::UniqueFd fd_;
  uint64_t sequence_ = 0;
  uint64_t last_write_bytes_ = 0;
  std::vector<uint8_t> head_;  // header and directory, reused between flushes
};

}  // namespace norvane::io
