// MmapFile: the database file seen as an array of 4096-byte pages, mapped read-only into
// memory for reading. Owns the file descriptor and the mapping.
//
// Pages are written with one aligned pwrite of the whole 4096-byte image (never a byte
// copy into the mapping): a process killed mid-write leaves the old or the new image, and
// a full disk is an error value instead of a SIGBUS. The shared mapping sees a written
// page at once. The mapping may reserve address space beyond the file so that growth
// rarely remaps; only the first `file_len()` bytes are ever handed out.
//
// One writer per file: create and open take an exclusive lock on the file (flock, held by
// the open file description until the MmapFile is destroyed, or the process dies), so a
// second open, from this process or another, fails at once with `IoErrorKind::Locked`.
//
// Space can be reserved ahead of the writes that need it (`reserve`): the file is then
// allocated beyond its used length, and growing into that room cannot fail for want of
// space. Room still unused at a clean close is given back (`release_reserve`); after a
// crash it stays as zero pages past the last used one, which readers never reach.
//
// Durability is the caller's: `flush` (msync of everything) plus `sync` (fsync or the
// platform's full sync), or `flush_pages` for a range of pages that must reach the disk
// before a page referring to them is overwritten.
#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "io/io_error.h"
#include "util/unique_fd.h"

namespace norvane::io {

inline constexpr uint32_t kPageSize = 4096;
inline constexpr uint64_t kNewFileBytes = 409'600;              // 100 pages
inline constexpr uint64_t kMaxFileBytes = 107'374'182'400ull;   // 100 GiB

class PageWriteObserver;

class MmapFile {
 public:
  // Creates a new file (it must not exist yet) with mode 0600, 409,600 zero bytes, mapped
  // and locked.
  static IoResult<MmapFile> create(const std::string& path);
  // Opens an existing file for reading and writing, locks it and maps all of it. No
  // minimum length. A file locked by another handle: "Database file '{}' is locked by
  // another handle" (Locked), before anything is read.
  static IoResult<MmapFile> open(const std::string& path);

  MmapFile(MmapFile&& other) noexcept;
  MmapFile& operator=(MmapFile&& other) noexcept;
  MmapFile(const MmapFile&) = delete;
  MmapFile& operator=(const MmapFile&) = delete;
  ~MmapFile();

  // Writes one whole page image. "Page data must be exactly 4096 bytes" /
  // "Page {} out of bounds" leave the file untouched.
  IoResult<void> write_page(uint32_t page, std::span<const uint8_t> image);
  // Makes the used length `new_len` bytes (never shorter than it is, and never cuts the
  // file on disk below its actual size); Validation above 100 GiB. Growth into reserved
  // room allocates nothing. On failure the file keeps its old length and mapping.
  IoResult<void> grow(uint64_t new_len);
  // Allocates the file on disk up to `len` bytes without changing the used length, so a
  // later grow up to `len` cannot fail for want of space (a full disk or a file-size limit
  // fails here instead). Validation above 100 GiB.
  IoResult<void> reserve(uint64_t len);
  // Gives back reserved room that was never used (at a clean close), so the file on disk
  // ends with its last used page.
  IoResult<void> release_reserve();

  // The mapped bytes of the file: exactly file_len() of them. Invalidated by grow().
  std::span<const uint8_t> bytes() const { return {base_, static_cast<size_t>(file_len_)}; }
  uint64_t file_len() const { return file_len_; }
  // Whole pages the file holds (file_len / 4096).
  uint32_t page_count() const { return static_cast<uint32_t>(file_len_ / kPageSize); }
  // The 4096 bytes of page `page`, or an empty span when the page lies beyond the file.
  std::span<const uint8_t> page(uint32_t page) const;

  // msync (synchronous) of the whole file.
  IoResult<void> flush();
  // msync (synchronous) of `count` pages from `first`: they reach the disk before return.
  IoResult<void> flush_pages(uint32_t first, uint32_t count);
  // Durable sync of the file (fsync on Linux, full sync on macOS).
  IoResult<void> sync();

  const std::string& path() const { return path_; }

  // Test hook: sees every write and flush and may refuse a write (fault injection).
  // The observer must outlive its registration; pass nullptr to remove it.
  void set_observer(PageWriteObserver* observer) { observer_ = observer; }

 private:
  MmapFile(std::string path, util::UniqueFd fd, uint8_t* base, uint64_t map_len, uint64_t file_len);
  void unmap();

  std::string path_;
  util::UniqueFd fd_;
  uint8_t* base_ = nullptr;
  uint64_t map_len_ = 0;
  uint64_t file_len_ = 0;
  uint64_t allocated_len_ = 0;  // bytes the file is known to hold on disk (>= file_len_)
  PageWriteObserver* observer_ = nullptr;
};

// Receives the page file's writes and flushes; used by fault-injection tests.
class PageWriteObserver {
 public:
  virtual ~PageWriteObserver() = default;
  // Called before a page write; an error refuses the write (nothing is written).
  virtual IoResult<void> before_write(uint32_t page, std::span<const uint8_t> image) = 0;
  // Called after `count` pages from `first` were made durable; a whole-file flush or sync
  // reports first 0 and count = the file's page count.
  virtual void after_flush(uint32_t first, uint32_t count) = 0;
  // Called before a whole-file flush or sync; an error makes it fail as the system's
  // would (nothing is flushed).
  virtual IoResult<void> before_sync() { return {}; }
};

}  // namespace norvane::io
