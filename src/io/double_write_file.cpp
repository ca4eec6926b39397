#include "io/double_write_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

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
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderBytes = 32;  // magic, version, owner, sequence, count, CRC
constexpr size_t kCrcAt = 28;
constexpr size_t kEntryBytes = 8;    // page number, CRC of the image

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

// Where the images start: past header and directory, on a page boundary.
uint64_t images_offset(uint64_t count) {
  const uint64_t head = kHeaderBytes + count * kEntryBytes;
  return (head + kPageSize - 1) / kPageSize * kPageSize;
}

// The CRC over the header (its CRC field read as zero) and the directory.
uint32_t head_crc(std::span<const uint8_t> head) {
  const std::array<uint8_t, 4> zero{};
  uint32_t crc = util::crc32(head.first(kCrcAt));
  crc = util::crc32(zero, crc);
  return util::crc32(head.subspan(kCrcAt + 4), crc);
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
  std::array<uint8_t, kHeaderBytes> head{};
  auto got = read_at(file.fd_.get(), head.data(), head.size(), 0);
  if (!got) return std::unexpected(got.error());
  if (*got && std::memcmp(head.data(), kMagic.data(), kMagic.size()) == 0) file.sequence_ = get_u64(head.data() + 16);
  return file;
}

IoResult<void> DoubleWriteFile::write(uint64_t owner, std::span<const PageCache::Dirty> pages) {
  const uint64_t offset = images_offset(pages.size());
  head_.assign(static_cast<size_t>(offset), 0);
  std::memcpy(head_.data(), kMagic.data(), kMagic.size());
  put_u32(head_.data() + 4, kVersion);
  put_u64(head_.data() + 8, owner);
  put_u64(head_.data() + 16, ++sequence_);
  put_u32(head_.data() + 24, static_cast<uint32_t>(pages.size()));
  for (size_t i = 0; i < pages.size(); ++i) {
    uint8_t* entry = head_.data() + kHeaderBytes + i * kEntryBytes;
    put_u32(entry, pages[i].page);
    put_u32(entry + 4, util::crc32({pages[i].image, kPageSize}));
  }
  const size_t head_len = kHeaderBytes + pages.size() * kEntryBytes;
  put_u32(head_.data() + kCrcAt, head_crc({head_.data(), head_len}));

  std::vector<iovec> iov;
  iov.reserve(pages.size() + 1);
  iov.push_back({head_.data(), head_.size()});
  for (const auto& d : pages) iov.push_back({d.image, kPageSize});
  auto written = allow(FileCall::Write, path_);
  if (written) written = write_all_at(fd_.get(), iov, 0);
  if (!written) {
    return std::unexpected(IoError{written.error().kind, "write to '" + path_ + "' failed: " + written.error().message,
                                   written.error().os_errno});
  }
  last_write_bytes_ = offset + pages.size() * kPageSize;
  if (FileEvents* events = file_events()) {
    events->wrote(path_, 0, head_);
    for (size_t i = 0; i < pages.size(); ++i) events->wrote(path_, offset + i * kPageSize, {pages[i].image, kPageSize});
  }
#if defined(__linux__)
  // Start the writeback now: the page file's own writes of this step go out meanwhile,
  // and the sync that follows them finds little left to wait for. Only a hint.
  (void)::sync_file_range(fd_.get(), 0, static_cast<off_t>(last_write_bytes_), SYNC_FILE_RANGE_WRITE);
#endif
  return {};
}

IoResult<void> DoubleWriteFile::sync() {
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
  if (FileEvents* events = file_events()) events->synced(path_);
  return {};
}

IoResult<std::optional<DoubleWriteFile::Contents>> DoubleWriteFile::read(uint64_t owner) const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(errno_error("cannot read '" + path_ + "'"));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::array<uint8_t, kHeaderBytes> head{};
  auto got = read_at(fd_.get(), head.data(), head.size(), 0);
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::nullopt;
  if (std::memcmp(head.data(), kMagic.data(), kMagic.size()) != 0 || get_u32(head.data() + 4) != kVersion ||
      get_u64(head.data() + 8) != owner) {
    return std::nullopt;
  }
  const uint64_t count = get_u32(head.data() + 24);
  if (images_offset(count) + count * kPageSize > size) return std::nullopt;  // cut short: never made durable
  std::vector<uint8_t> all(static_cast<size_t>(kHeaderBytes + count * kEntryBytes));
  got = read_at(fd_.get(), all.data(), all.size(), 0);
  if (!got) return std::unexpected(got.error());
  if (!*got || head_crc(all) != get_u32(all.data() + kCrcAt)) return std::nullopt;

  Contents contents;
  contents.sequence = get_u64(head.data() + 16);
  contents.pages.reserve(static_cast<size_t>(count));
  contents.images.resize(static_cast<size_t>(count));
  const uint64_t offset = images_offset(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* entry = all.data() + kHeaderBytes + i * kEntryBytes;
    auto& image = contents.images[static_cast<size_t>(i)];
    got = read_at(fd_.get(), image.data(), kPageSize, offset + i * kPageSize);
    if (!got) return std::unexpected(got.error());
    if (!*got || util::crc32(image) != get_u32(entry + 4)) return std::nullopt;
    contents.pages.push_back(get_u32(entry));
  }
  return contents;
}

}  // namespace norvane::io
