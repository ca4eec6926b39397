// MmapFile: the database file seen as an array of 4096-byte pages, mapped read-only into
// memory for reading, with a page cache in front of it. Owns the file descriptor, the
// mapping and the cache.
//
// Writes land in the cache (dirty pages) and reach the file only at the next `flush`;
// reads see a dirty page first, else the mapped file. A flush writes whole pages with
// pwrite/pwritev (never a byte copy into the mapping: a process killed mid-write leaves the
// old or the new image, and a full disk is an error value instead of a SIGBUS), as one
// unit, in two steps:
//   1. pages at or past the page count of the last flush (new pages), with an interim
//      page 0 when the caller gives one; data sync. Meanwhile the double-write file gets
//      the images of every page step 2 overwrites in place (page 0's final image among
//      them) and the CRCs of the new pages; once the new pages are durable, the copy is
//      committed (made durable, then named by its header);
//   2. every page overwritten in place, page 0 with them, in one pass; data sync.
// So no page is overwritten in place before the whole flush is durable elsewhere, and a
// copy that verifies proves the new pages of its flush on disk: an open after a crash
// writes the copy back (`write_back`) and the file then holds that flush whole, whatever
// order the in-place writes reached the disk in. At most two data syncs of the file. Once
// the flush is done, the copy gives back the room an earlier, larger flush left in it.
// A failed flush keeps every dirty page, so a later flush writes them all again.
//
// One writer per file: create and open take an exclusive lock on the file (flock, held by
// the open file description until the MmapFile is destroyed, or the process dies), so a
// second open, from this process or another, fails at once with `IoErrorKind::Locked`.
// A writer about to replace a page file (a file backup's target) looks at it first under
// the same lock taken shared, for a few system calls: an open that meets only such a look
// waits for it to end (up to two seconds) instead of failing, and, should the look have
// ended in a new file at the name, opens that one.
//
// Space can be reserved ahead of the writes that need it (`reserve`), in whole pages, so
// the file on disk is a whole number of pages at every moment: the file is then
// allocated beyond its used length, and growing into that room cannot fail for want of
// space. Room still unused at a clean close is given back (`release_reserve`); after a
// crash it stays as zero pages past the last used one, which readers never reach.
// The mapping reserves address space well beyond the file (16 GiB, or twice the file),
// so that growth rarely remaps and the pages the process has touched stay mapped; where
// the address space is limited it falls back to the file plus up to 1 GiB. Only the first
// `file_len()` bytes are ever handed out.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/double_write_file.h"
#include "io/io_error.h"
#include "io/page_cache.h"
#include "io/page_size.h"
#include "util/unique_fd.h"

namespace norvane::io {

inline constexpr uint64_t kNewFileBytes = 409'600;              // 100 pages
inline constexpr uint64_t kMaxFileBytes = 107'374'182'400ull;   // 100 GiB

class PageWriteObserver;

class MmapFile {
 public:
  // Creates a new file (it must not exist yet) with mode 0600, 409,600 zero bytes, mapped
  // and locked. Lost a race for the name (someone clearing away an unfinished create took
  // the new file for one): Locked, the name left to them.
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

  // Puts one whole page image in the cache (the file sees it at the next flush).
  // "Page data must be exactly 4096 bytes" / "Page {} out of bounds" change nothing.
  IoResult<void> write_page(uint32_t page, std::span<const uint8_t> image, PageRank rank = PageRank::Leaf);
  // The same, with the image built by `fill` straight into the cache (`fill` must write all
  // 4096 bytes; the page's old bytes are not read).
  template <class Fill>
  IoResult<void> write_page_with(uint32_t page, PageRank rank, Fill&& fill) {
    if (stored_page(page).empty()) return std::unexpected(out_of_bounds(page));
    fill(std::span<uint8_t, kPageSize>(cache_.take_for_overwrite(page, rank), kPageSize));
    return {};
  }
  // The cached image of `page` for an edit in place (copied from the file when clean), or
  // an empty span when the page lies beyond the file. Valid until the next flush or write.
  std::span<uint8_t> page_for_update(uint32_t page, PageRank rank);
  // Makes the used length `new_len` bytes (never shorter than it is, and never cuts the
  // file on disk below its actual size); Validation above 100 GiB. Growth into reserved
  // room allocates nothing. On failure the file keeps its old length and mapping.
  IoResult<void> grow(uint64_t new_len);
  // Allocates the file on disk up to `len` bytes (rounded up to whole pages) without changing the used length, so a
  // later grow up to `len` cannot fail for want of space (a full disk or a file-size limit
  // fails here instead). Validation above 100 GiB.
  IoResult<void> reserve(uint64_t len);
  // A file whose length ends in part of a page (left by an older crash) is extended with
  // zeros to the next whole page, durably.
  IoResult<void> round_up_to_whole_pages();
  // Bytes the file is known to hold on disk (at least file_len()).
  uint64_t reserved_len() const { return allocated_len_; }
  // Gives back reserved room that was never used (at a clean close), so the file on disk
  // ends with its last used page.
  IoResult<void> release_reserve();
  // Cuts the file back to `len` bytes, the length it had when it was opened, when it has
  // grown since: for an open that is refused after its checks or its replay grew the file
  // (pages in the cache only), so that it leaves the file as it found it. Nothing may have
  // been flushed since the open.
  IoResult<void> cut_back_to(uint64_t len);

  // The mapped bytes of the file: exactly file_len() of them. Invalidated by grow().
  std::span<const uint8_t> bytes() const { return {base_, static_cast<size_t>(file_len_)}; }
  uint64_t file_len() const { return file_len_; }
  // Whole pages the file holds (file_len / 4096).
  uint32_t page_count() const { return static_cast<uint32_t>(file_len_ / kPageSize); }
  // The 4096 bytes of page `page` (its dirty image first), or an empty span when the page
  // lies beyond the file. Valid until the next flush, write or growth.
  std::span<const uint8_t> page(uint32_t page) const;
  // The 4096 bytes the file holds for `page`, ignoring the cache.
  std::span<const uint8_t> stored_page(uint32_t page) const;

  // True when the page's image needs no check: dirty (built by this process), or checked
  // once already since open, or written by this process's flushes.
  bool trusted(uint32_t page) const { return cache_.find(page) != nullptr || cache_.verified(page); }
  void mark_verified(uint32_t page) const { cache_.set_verified(page); }

  // Pages other than page 0 pass through `sealer` just before a flush writes them (the
  // tree computes its checksums there, once per dirty page).
  using PageSealer = void (*)(std::span<uint8_t> image);
  void set_page_sealer(PageSealer sealer) { sealer_ = sealer; }

  // What a flush did: writes and data syncs of this file, then the double-write file's
  // images and syncs.
  struct FlushReport {
    uint64_t pages_written = 0;
    uint32_t data_syncs = 0;
    uint64_t double_write_pages = 0;
    uint32_t double_write_syncs = 0;
  };
  // Gives the flush its double-write file; `owner` (the database's creation second) goes
  // into every copy beside the flush's stamp.
  // Without one, pages are overwritten in place with no copy.
  void attach_double_write(DoubleWriteFile file, uint64_t owner) {
    double_write_.emplace(std::move(file));
    double_write_owner_ = owner;
  }
  bool has_double_write() const { return double_write_.has_value(); }
  // The next flush is the session's last: once it is done, the double-write file keeps
  // only that flush's copy (no later flush of the session will take turns with it).
  void next_flush_is_last() { last_flush_ = true; }
  // Writes every image of a whole double-write copy whose stored page differs from it,
  // then forces the file; before anything reads the tree. Returns the pages written.
  using PageCheck = bool (*)(uint32_t page, std::span<const uint8_t> image);
  IoResult<std::vector<uint32_t>> write_back(const DoubleWriteFile::Contents& copy) { return put_back(copy, nullptr); }
  // The copy of an older version: puts back only the pages whose stored image `intact`
  // rejects (torn), page 0 aside, then forces the file. Returns the pages put back.
  IoResult<std::vector<uint32_t>> restore_torn_pages(const DoubleWriteFile::Contents& copy, PageCheck intact) {
    return put_back(copy, intact);
  }
  // Whether the stored page (ignoring the cache) has exactly the CRC `crc`.
  bool stored_page_has_crc(uint32_t page, uint32_t crc) const;
  // Writes the dirty pages in the two steps above. `interim_header`, when not empty, is
  // written as page 0 in step 1 (the cached page 0 goes in step 2); `stamp` is what the
  // double-write copy names the flush by (the number and token page 0 holds once the flush
  // is done, and the token it held before).
  IoResult<FlushReport> flush(std::span<const uint8_t> interim_header = {}, const DoubleWriteFile::Stamp& stamp = {});
  // Flushes that wrote pages and completed (every page durable) since the file was opened:
  // a page the tree no longer reaches in the state of one of them may be written anew.
  uint64_t durable_flushes() const { return durable_flushes_; }
  // The file's page count at the last flush (or the open): pages from here on are new
  // since, and nothing durable is in them.
  uint32_t flushed_page_count() const { return flushed_pages_; }
  size_t dirty_pages() const { return cache_.dirty_count(); }
  bool page_is_dirty(uint32_t page) const { return cache_.find(page) != nullptr; }
  uint64_t dirty_bytes() const { return cache_.dirty_bytes(); }
  // Durable sync of the file (fsync on Linux, full sync on macOS).
  IoResult<void> sync();

  const std::string& path() const { return path_; }
  // Moves the file to the name `path`, which must not exist (a file there is never
  // replaced: EEXIST); the lock and the mapping stay. Durable at the folder's next sync.
  IoResult<void> move_to(const std::string& path);

  // Observer hook: sees every write and flush and may refuse a write (the crash tests'
  // fault injection).
  // The observer must outlive its registration; pass nullptr to remove it.
  void set_observer(PageWriteObserver* observer) { observer_ = observer; }

 private:
  MmapFile(std::string path, util::UniqueFd fd, uint8_t* base, uint64_t map_len, uint64_t file_len);
  void unmap();
  static IoError out_of_bounds(uint32_t page);
  // Writes the images to consecutive runs of pages with pwritev, telling the observer first.
  IoResult<void> write_out(std::span<const PageCache::Dirty> pages, uint64_t& written);
  IoResult<void> data_sync();
  // Makes the file durable, its data only (fdatasync) or with its metadata (the durable sync).
  IoResult<void> sync_file(bool data_only);
  // Whether the file holds exactly `image` (4096 bytes) as `page`.
  bool stored_page_is(uint32_t page, const uint8_t* image) const;
  // The copy's images over the stored pages that differ (with `only_if_broken`, over the
  // pages it rejects only), then a sync when anything was written.
  IoResult<std::vector<uint32_t>> put_back(const DoubleWriteFile::Contents& copy, PageCheck only_if_broken);

  std::string path_;
  util::UniqueFd fd_;
  uint8_t* base_ = nullptr;
  uint64_t map_len_ = 0;
  uint64_t file_len_ = 0;
  uint64_t allocated_len_ = 0;  // bytes the file is known to hold on disk (>= file_len_)
  PageWriteObserver* observer_ = nullptr;
  mutable PageCache cache_;
  uint32_t flushed_pages_ = 0;  // the file's page count at the last flush (or open)
  uint64_t durable_flushes_ = 0;
  PageSealer sealer_ = nullptr;
  std::optional<DoubleWriteFile> double_write_;
  uint64_t double_write_owner_ = 0;
  bool last_flush_ = false;
};

// Receives the page file's writes to the file (at flush) and its syncs; the crash tests
// use it to inject faults. Unset, it costs one pointer test per write.
class PageWriteObserver {
 public:
  virtual ~PageWriteObserver() = default;
  // Called before a page write; an error refuses the write (nothing is written).
  virtual IoResult<void> before_write(uint32_t page, std::span<const uint8_t> image) = 0;
  // Called after `count` pages from `first` were made durable; every sync reports first 0
  // and count = the file's page count.
  virtual void after_flush(uint32_t first, uint32_t count) = 0;
  // Called before a whole-file flush or sync; an error makes it fail as the system's
  // would (nothing is flushed).
  virtual IoResult<void> before_sync() { return {}; }
};

}  // namespace norvane::io
