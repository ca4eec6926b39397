// DoubleWriteFile: "<database file>.dwb", the durable record of one flush of the page file,
// written before the flush overwrites any page in place. It makes the flush all or nothing:
// an open after a crash writes every image in it back, so the page file holds the pages of
// that flush whole, never a mix of older and newer pages.
//
// A copy holds, for the flush numbered F (the number page 0 carries once the flush is done):
// the image of every page the flush overwrites in place, page 0's final image among them,
// and the page number and CRC of every new page the flush writes (those are written, and
// made durable, before the copy can verify: so a copy that verifies proves them on disk).
// It names the page-file states it leads from and to by page 0's flush token: the one page
// 0 held before the flush (at F - 1) and the one its image carries (at F). A copy applies
// only to a page file in one of those two states: not to another database's file, nor to
// another moment of this one (a backup put back, a copy of the file that went on
// elsewhere), which may hold the same flush number.
//
// Layout, version 3 (integers little-endian):
//
//   the header sector, at offset 0 (its page holds nothing else):
//   offset 0   4 bytes  magic "NVDW"        offset 4   u32 version (3)
//   offset 8   u64 owner (the database header's `created_at`)
//   offset 16  u64 flush F                  offset 24  u64 region offset
//   offset 32  u32 copied (pages with an image)
//   offset 36  u32 fresh (pages with a CRC only)
//   offset 40  u64 page 0's flush token before the flush
//   offset 48  u64 page 0's flush token after it
//   offset 56  u32 CRC of the directory     offset 60  u32 CRC of bytes 0..59
//
//   the region, at the region offset (page-aligned, past the header's page):
//   the directory, one entry per page, the copied pages first:
//     entry +0  u32 page number             entry +4  u32 CRC-32 of the page's image
//   zero-padded to a whole page; then the images of the copied pages, a page each, in
//   directory order.
// A flush writes its region where the copy in force keeps nothing, makes it durable, and
// only then writes the header that points at it and makes that durable. A commit that
// fails once it has begun the header write cannot know which region the header on disk
// names: the file then keeps both in force until a commit succeeds. So a header that
// checks always names a region that was durable before it: the copy in force survives
// every crash whole, and a header that checks beside images that do not is damage, never
// a crash. A header that does not check (a file never written, or a damaged one) verifies
// nothing.
// Once a flush is done, the file gives back what lies past the region in force and the
// one in force before it (`give_back`): one large flush does not keep its size for good,
// and a run of like-sized flushes, which take turns before and behind each other, cuts
// nothing. After a session's last flush only the region in force is kept. The cut is not
// synced: one that a crash undoes leaves bytes no header names.
//
// Version 2 (written before the token existed) is the same without the two tokens: the
// directory's CRC at offset 40, the header's CRC (of bytes 0..43) at offset 44. It is
// still read, and names no token: it is known by its owner and flush number alone.
//
// Version 1 (written before the flush counter existed) held only the in-place images of a
// flush, page 0 aside, and a per-session sequence number; it is still read, for the
// torn-page repair its files were written for:
//   offset 0 magic, offset 4 u32 version (1), offset 8 u64 owner, offset 16 u64 sequence,
//   offset 24 u32 count, offset 28 u32 CRC (over the header, this field read as zero, and
//   the directory); the directory (entries as above) right after the 32 header bytes;
//   the images from the next page boundary on.
//
// Owns the file's descriptor. Made (mode 0600) and opened only by the holder of the
// database file's lock.
#pragma once
#include <sys/uio.h>

#include <array>
#include <cstddef>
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

// The offsets drawn above.
namespace double_write_layout {
inline constexpr std::array<uint8_t, 4> kMagic = {'N', 'V', 'D', 'W'};
inline constexpr size_t kVersionAt = 4;
inline constexpr size_t kOwnerAt = 8;
inline constexpr size_t kFlushAt = 16;  // version 1: its sequence number
inline constexpr size_t kRegionAt = 24;
inline constexpr size_t kCopiedAt = 32;
inline constexpr size_t kFreshAt = 36;
inline constexpr size_t kTokenBeforeAt = 40;
inline constexpr size_t kTokenAfterAt = 48;
inline constexpr size_t kDirectoryCrcAt = 56;
inline constexpr size_t kHeaderCrcAt = 60;
inline constexpr size_t kHeaderBytes = 64;
inline constexpr size_t kEntryPageAt = 0;
inline constexpr size_t kEntryCrcAt = 4;
inline constexpr size_t kEntryBytes = 8;
inline constexpr uint32_t kVersion = 3;

inline constexpr uint32_t kVersion2 = 2;
inline constexpr size_t kV2DirectoryCrcAt = 40;
inline constexpr size_t kV2HeaderCrcAt = 44;

inline constexpr uint32_t kVersion1 = 1;
inline constexpr size_t kV1CountAt = 24;
inline constexpr size_t kV1CrcAt = 28;
inline constexpr size_t kV1HeaderBytes = 32;
}  // namespace double_write_layout

inline std::string double_write_path_of(const std::string& database_path) { return database_path + ".dwb"; }

class DoubleWriteFile {
 public:
  // The flush a copy holds: its number F and page 0's flush token before and after it.
  struct Stamp {
    uint64_t flush = 0;
    uint64_t token_before = 0;
    uint64_t token_after = 0;
  };
  struct Entry {
    uint32_t page = 0;
    uint32_t crc = 0;  // CRC-32 of the page's 4096 bytes
  };
  // What a read found.
  enum class State : uint8_t {
    Unwritten,  // no header that checks: never written, or its header damaged
    Foreign,    // written for another database file, or in a version this one does not know
    Damaged,    // a header that checks, beside a directory or images that do not
    Whole,      // header, directory and every image check
  };
  struct Contents {
    State state = State::Unwritten;
    uint32_t version = 0;
    uint64_t flush = 0;           // F of the flush that wrote it (version 1: its sequence number)
    uint64_t token_before = 0;    // version 3: page 0's flush token before that flush
    uint64_t token_after = 0;     // version 3: the token page 0's image carries
    bool directory_known = false;  // `copied` and `fresh` are read (Whole, or Damaged images)
    std::vector<Entry> copied;    // pages with an image (version 2: page 0 among them)
    std::vector<Entry> fresh;     // new pages of the flush: page and CRC only (version 2)
    std::vector<std::array<uint8_t, kPageSize>> images;  // Whole only: images[i] is copied[i]'s
    // Read without the images (Reading::HeaderAndDirectory): `images` is empty, and Whole
    // says only that the header and the directory check.
    bool images_unread = false;
  };
  // How much of the file a read takes in: all of it, or only what says which flush it
  // holds and which pages (a look at a database file that must not keep its opens waiting
  // for a large copy to be read).
  enum class Reading : uint8_t { Everything, HeaderAndDirectory };

  // Makes the file empty at `path` with mode 0600 (a file left there by a database that no
  // longer exists is emptied).
  static IoResult<DoubleWriteFile> create(const std::string& path);
  // Opens the existing file for reading and writing.
  static IoResult<DoubleWriteFile> open(const std::string& path);

  // The first half of a flush's copy: its directory and images go to a part of the file
  // the copy in force does not use, and their writeback starts. What a read finds does not
  // change. `copied` are sealed images in page order (page 0's final image first);
  // `fresh` the flush's new pages, sealed.
  IoResult<void> stage(uint64_t owner, const Stamp& stamp, std::span<const PageCache::Dirty> copied,
                       std::span<const PageCache::Dirty> fresh);
  // The second half: makes the staged region durable, then writes the header naming it and
  // makes that durable. From then on a read finds the staged flush. A commit that fails
  // from its header write on leaves the header on disk naming either region: both are then
  // in force, and every later stage keeps clear of both until a commit succeeds.
  IoResult<void> commit();
  // Cuts the file after the region in force, or with `keep_previous` after the later end of
  // it and the one in force before it (never the header's page, nor what a failed commit
  // keeps in force): one system call when that shrinks the file, none otherwise. A cut
  // that fails leaves bytes no header names, as one a crash undoes: nothing to report.
  void give_back(bool keep_previous);
  // What the file holds for the database file `owner`. An error only when it cannot be read.
  IoResult<Contents> read(uint64_t owner, Reading reading = Reading::Everything) const;

  const std::string& path() const { return path_; }
  // Data syncs this file has made (two per committed flush).
  uint64_t syncs() const { return syncs_; }

  // Bytes of the file, from `offset` on.
  struct Region {
    uint64_t offset = 0;
    uint64_t length = 0;
  };

 private:
  DoubleWriteFile(std::string path, util::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  IoResult<void> data_sync();
  IoResult<void> sync_staged() const;
  // Writes the buffers (consumed) from `offset` on, telling the file events what was written.
  IoResult<void> write_at(std::span<iovec> iov, uint64_t offset);

  std::string path_;
  util::UniqueFd fd_;
  // What a crash must leave untouched: the region the header names (after a commit that
  // failed past its header write, the span of the two it may name).
  Region in_force_;
  Region in_force_before_;          // `in_force_` until the last commit that succeeded
  uint64_t length_ = 0;             // the file's length, as this handle made it
  std::optional<Region> staged_;    // written by `stage`, not yet named by the header
  std::vector<uint8_t> head_;       // the header page being committed
  std::vector<uint8_t> directory_;  // reused between flushes
  uint64_t syncs_ = 0;
};

}  // namespace norvane::io
