#include "io/double_write_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "io/file_events.h"
#include "io/positioned_write.h"
#include "util/crc32.h"
#include "util/platform.h"

namespace norvane::io {
namespace {

constexpr std::array<uint8_t, 4> kMagic = {'N', 'V', 'D', 'W'};
constexpr size_t kEntryBytes = 8;  // page number, CRC of the image

// Version 2: the header sector.
constexpr uint32_t kVersion = 2;
constexpr size_t kOwnerAt = 8;
constexpr size_t kFlushAt = 16;
constexpr size_t kRegionAt = 24;
constexpr size_t kCopiedAt = 32;
constexpr size_t kFreshAt = 36;
constexpr size_t kDirectoryCrcAt = 40;
constexpr size_t kHeaderCrcAt = 44;
constexpr size_t kHeaderBytes = 48;

// Version 1: magic, version, owner, sequence, count, CRC over header and directory; the
// directory follows the header, the images start at the next page boundary.
constexpr uint32_t kVersion1 = 1;
constexpr size_t kV1HeaderBytes = 32;
constexpr size_t kV1CountAt = 24;
constexpr size_t kV1CrcAt = 28;

IoError errno_error(const std::string& what) {
  const int err = errno;
  return IoError::from_errno(err, what + ": " + std::generic_category().message(err));
}

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  put_u32(p, static_cast<uint32_t>(v));
  put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t get_u64(const uint8_t* p) { return get_u32(p) | static_cast<uint64_t>(get_u32(p + 4)) << 32; }

uint64_t whole_pages(uint64_t bytes) { return (bytes + kPageSize - 1) / kPageSize * kPageSize; }

// Bytes of a region: the directory padded to a page, then the images.
uint64_t region_length(uint64_t copied, uint64_t fresh) {
  return whole_pages((copied + fresh) * kEntryBytes) + copied * kPageSize;
}

// Where a region of `length` bytes goes so that it keeps clear of the header's page and of
// the region in force: before it when it fits there, else behind it.
uint64_t place_region(uint64_t in_force_offset, uint64_t in_force_length, uint64_t length) {
  if (kPageSize + length <= in_force_offset) return kPageSize;
  return std::max<uint64_t>(kPageSize, whole_pages(in_force_offset + in_force_length));
}

// The v1 CRC over the header (its CRC field read as zero) and the directory.
uint32_t v1_head_crc(std::span<const uint8_t> head) {
  const std::array<uint8_t, 4> zero{};
  uint32_t crc = util::crc32(head.first(kV1CrcAt));
  crc = util::crc32(zero, crc);
  return util::crc32(head.subspan(kV1CrcAt + 4), crc);
}

// Reads exactly `len` bytes at `offset`; false at the end of the file.
IoResult<bool> read_at(int fd, uint8_t* out, size_t len, uint64_t offset) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, out + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("read failed"));
    }
    if (n == 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// A version-2 header sector that checks: its region, or nullopt.
struct Header {
  uint64_t owner, flush, region;
  uint32_t copied, fresh, directory_crc;
};
std::optional<Header> parse_header(std::span<const uint8_t, kHeaderBytes> h) {
  if (std::memcmp(h.data(), kMagic.data(), kMagic.size()) != 0 || get_u32(h.data() + 4) != kVersion) return std::nullopt;
  if (util::crc32(h.first(kHeaderCrcAt)) != get_u32(h.data() + kHeaderCrcAt)) return std::nullopt;
  return Header{get_u64(h.data() + kOwnerAt),  get_u64(h.data() + kFlushAt),  get_u64(h.data() + kRegionAt),
                get_u32(h.data() + kCopiedAt), get_u32(h.data() + kFreshAt), get_u32(h.data() + kDirectoryCrcAt)};
}

using Contents = DoubleWriteFile::Contents;
using State = DoubleWriteFile::State;

IoResult<Contents> read_version1(int fd, uint64_t size, uint64_t owner, std::span<const uint8_t, kHeaderBytes> head) {
  Contents out;
  out.version = kVersion1;
  if (get_u64(head.data() + kOwnerAt) != owner) {
    out.state = State::Foreign;
    return out;
  }
  const uint64_t count = get_u32(head.data() + kV1CountAt);
  const uint64_t images_at = whole_pages(kV1HeaderBytes + count * kEntryBytes);
  if (images_at + count * kPageSize > size) return out;  // cut short: never made durable
  std::vector<uint8_t> all(static_cast<size_t>(kV1HeaderBytes + count * kEntryBytes));
  auto got = read_at(fd, all.data(), all.size(), 0);
  if (!got) return std::unexpected(got.error());
  if (!*got || v1_head_crc(all) != get_u32(all.data() + kV1CrcAt)) return out;
  out.flush = get_u64(head.data() + kFlushAt);
  out.images.resize(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* entry = all.data() + kV1HeaderBytes + i * kEntryBytes;
    auto& image = out.images[static_cast<size_t>(i)];
    got = read_at(fd, image.data(), kPageSize, images_at + i * kPageSize);
    if (!got) return std::unexpected(got.error());
    if (!*got || util::crc32(image) != get_u32(entry + 4)) {
      out.images.clear();
      return out;
    }
    out.copied.push_back({get_u32(entry), get_u32(entry + 4)});
  }
  out.directory_known = true;
  out.state = State::Whole;
  return out;
}

}  // namespace

IoResult<DoubleWriteFile> DoubleWriteFile::create(const std::string& path) {
  if (auto ok = allow(FileCall::Create, path); !ok) {
    const IoError& e = ok.error();
    return std::unexpected(IoError{e.kind, "cannot make '" + path + "': " + e.message, e.os_errno});
  }
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errno_error("cannot make '" + path + "'"));
  // An older file of that name may have had wider permissions.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(errno_error("cannot make '" + path + "'"));
  if (FileEvents* events = file_events()) events->created(path);
  return DoubleWriteFile(path, std::move(fd));
}

IoResult<DoubleWriteFile> DoubleWriteFile::open(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_error("cannot open '" + path + "'"));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error("cannot open '" + path + "'"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::io("'" + path + "' is not a regular file"));
  DoubleWriteFile file(path, std::move(fd));
  // Until a header of this version names a region, everything the file holds is kept as
  // it is (an older version's copy among it) until the first commit replaces it.
  file.in_force_ = {0, static_cast<uint64_t>(st.st_size)};
  std::array<uint8_t, kHeaderBytes> head{};
  auto got = read_at(file.fd_.get(), head.data(), head.size(), 0);
  if (!got) return std::unexpected(got.error());
  if (*got) {
    if (auto h = parse_header(head)) file.in_force_ = {h->region, region_length(h->copied, h->fresh)};
  }
  return file;
}

IoResult<void> DoubleWriteFile::stage(uint64_t owner, uint64_t flush, std::span<const PageCache::Dirty> copied,
                                      std::span<const PageCache::Dirty> fresh) {
  const uint64_t length = region_length(copied.size(), fresh.size());
  const uint64_t offset = place_region(in_force_.offset, in_force_.length, length);
  directory_.assign(static_cast<size_t>(whole_pages((copied.size() + fresh.size()) * kEntryBytes)), 0);
  size_t at = 0;
  for (auto pages : {copied, fresh}) {
    for (const auto& d : pages) {
      put_u32(directory_.data() + at, d.page);
      put_u32(directory_.data() + at + 4, util::crc32({d.image, kPageSize}));
      at += kEntryBytes;
    }
  }
  std::vector<iovec> iov;
  iov.reserve(copied.size() + 1);
  if (!directory_.empty()) iov.push_back({directory_.data(), directory_.size()});
  for (const auto& d : copied) iov.push_back({d.image, kPageSize});
  auto written = allow(FileCall::Write, path_);
  if (written) written = write_all_at(fd_.get(), iov, offset);
  if (!written) {
    return std::unexpected(IoError{written.error().kind, "write to '" + path_ + "' failed: " + written.error().message,
                                   written.error().os_errno});
  }
  if (FileEvents* events = file_events()) {
    events->wrote(path_, offset, directory_);
    for (size_t i = 0; i < copied.size(); ++i) {
      events->wrote(path_, offset + directory_.size() + i * kPageSize, {copied[i].image, kPageSize});
    }
  }
#if defined(__linux__)
  // Start the writeback now: the page file's own writes of the flush's first step go out
  // meanwhile, and the sync in `commit` finds little left to wait for. Only a hint.
  (void)::sync_file_range(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#endif
  head_.assign(kPageSize, 0);
  std::memcpy(head_.data(), kMagic.data(), kMagic.size());
  put_u32(head_.data() + 4, kVersion);
  put_u64(head_.data() + kOwnerAt, owner);
  put_u64(head_.data() + kFlushAt, flush);
  put_u64(head_.data() + kRegionAt, offset);
  put_u32(head_.data() + kCopiedAt, static_cast<uint32_t>(copied.size()));
  put_u32(head_.data() + kFreshAt, static_cast<uint32_t>(fresh.size()));
  put_u32(head_.data() + kDirectoryCrcAt,
          util::crc32(std::span<const uint8_t>(directory_).first((copied.size() + fresh.size()) * kEntryBytes)));
  put_u32(head_.data() + kHeaderCrcAt, util::crc32(std::span<const uint8_t>(head_).first(kHeaderCrcAt)));
  staged_ = Region{offset, length};
  return {};
}

IoResult<void> DoubleWriteFile::sync_staged() const {
  if (int err = refusal(FileCall::Sync, path_)) {
    const std::string why = std::generic_category().message(err);
    return std::unexpected(IoError::from_errno(err, "sync of '" + path_ + "' failed: " + why));
  }
#if defined(__APPLE__)
  if (auto ec = util::durable_sync(fd_.get()); ec) {
    return std::unexpected(IoError::from_errno(ec.value(), "sync of '" + path_ + "' failed: " + ec.message()));
  }
#else
  while (::fdatasync(fd_.get()) != 0) {
    if (errno != EINTR) return std::unexpected(errno_error("sync of '" + path_ + "' failed"));
  }
#endif
  return {};
}

IoResult<void> DoubleWriteFile::commit() {
  if (!staged_) return std::unexpected(IoError::io("nothing staged in '" + path_ + "'"));
  // The region first: a header never names bytes that a crash could still lose.
  if (auto synced = data_sync(); !synced) return synced;
  iovec one{head_.data(), head_.size()};
  auto written = allow(FileCall::Write, path_);
  if (written) written = write_all_at(fd_.get(), std::span(&one, 1), 0);
  if (!written) {
    return std::unexpected(IoError{written.error().kind, "write to '" + path_ + "' failed: " + written.error().message,
                                   written.error().os_errno});
  }
  if (FileEvents* events = file_events()) events->wrote(path_, 0, head_);
  if (auto synced = data_sync(); !synced) return synced;
  in_force_ = *staged_;
  staged_.reset();
  return {};
}

IoResult<void> DoubleWriteFile::data_sync() {
  if (auto synced = sync_staged(); !synced) return synced;
  ++syncs_;
  if (FileEvents* events = file_events()) events->synced(path_);
  return {};
}

IoResult<DoubleWriteFile::Contents> DoubleWriteFile::read(uint64_t owner) const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(errno_error("cannot read '" + path_ + "'"));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  Contents out;
  std::array<uint8_t, kHeaderBytes> head{};
  auto got = read_at(fd_.get(), head.data(), head.size(), 0);
  if (!got) return std::unexpected(got.error());
  if (!*got || std::memcmp(head.data(), kMagic.data(), kMagic.size()) != 0) return out;
  const uint32_t version = get_u32(head.data() + 4);
  if (version == kVersion1) return read_version1(fd_.get(), size, owner, head);
  if (version != kVersion) {
    out.state = State::Foreign;
    out.version = version;
    return out;
  }
  const auto h = parse_header(head);
  if (!h) return out;
  out.version = kVersion;
  if (h->owner != owner) {
    out.state = State::Foreign;
    return out;
  }
  out.flush = h->flush;
  out.state = State::Damaged;
  const uint64_t entries = static_cast<uint64_t>(h->copied) + h->fresh;
  if (h->region % kPageSize != 0 || h->region < kPageSize || h->region + region_length(h->copied, h->fresh) > size) {
    return out;
  }
  std::vector<uint8_t> directory(static_cast<size_t>(entries * kEntryBytes));
  got = read_at(fd_.get(), directory.data(), directory.size(), h->region);
  if (!got) return std::unexpected(got.error());
  if (!*got || util::crc32(directory) != h->directory_crc) return out;
  out.directory_known = true;
  for (uint64_t i = 0; i < entries; ++i) {
    const uint8_t* entry = directory.data() + i * kEntryBytes;
    (i < h->copied ? out.copied : out.fresh).push_back({get_u32(entry), get_u32(entry + 4)});
  }
  const uint64_t images_at = h->region + whole_pages(entries * kEntryBytes);
  out.images.resize(out.copied.size());
  for (size_t i = 0; i < out.copied.size(); ++i) {
    got = read_at(fd_.get(), out.images[i].data(), kPageSize, images_at + i * kPageSize);
    if (!got) return std::unexpected(got.error());
    if (!*got || util::crc32(out.images[i]) != out.copied[i].crc) {
      out.images.clear();
      return out;
    }
  }
  out.state = State::Whole;
  return out;
}

}  // namespace norvane::io
