#include "io/mmap_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "util/platform.h"

namespace norvane::io {
namespace {

IoError errno_error() {
  const int err = errno;
  return IoError::from_errno(err, std::generic_category().message(err));
}

// Address space to reserve for a file of `len` bytes: room to grow without remapping on
// every new page. Bytes past the end of the file are never touched.
uint64_t reservation_for(uint64_t len) {
  constexpr uint64_t kMinReserve = 64ull << 20;
  constexpr uint64_t kMaxHeadroom = 1ull << 30;
  uint64_t reserve = len + std::min<uint64_t>(len, kMaxHeadroom);
  if (reserve < kMinReserve) reserve = kMinReserve;
  return (reserve + kPageSize - 1) / kPageSize * kPageSize;
}

IoResult<uint8_t*> map_file(int fd, uint64_t map_len) {
  void* base = ::mmap(nullptr, static_cast<size_t>(map_len), PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return std::unexpected(errno_error());
  return static_cast<uint8_t*>(base);
}

IoResult<void> set_length(int fd, uint64_t len) {
  while (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return std::unexpected(errno_error());
  }
  return {};
}

IoResult<uint64_t> size_on_disk(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error());
  return static_cast<uint64_t>(st.st_size);
}

// Makes the file at least `len` bytes long, never shorter (another writer may have made it
// longer than this handle knows). With `blocks` the new part is allocated on disk, so
// writes below `len` cannot run out of space; without, it is a sparse extension.
IoResult<void> extend_file(int fd, uint64_t len, bool blocks) {
  auto actual = size_on_disk(fd);
  if (!actual) return std::unexpected(actual.error());
  if (*actual >= len) return {};
  if (!blocks) return set_length(fd, len);
#if defined(__linux__)
  int err;
  do {
    err = ::posix_fallocate(fd, static_cast<off_t>(*actual), static_cast<off_t>(len - *actual));
  } while (err == EINTR);
  if (err == 0) return {};
  // A file system without allocation: a plain length change, as good as it gets there.
  if (err != EOPNOTSUPP && err != EINVAL) return std::unexpected(IoError::from_errno(err, std::generic_category().message(err)));
#endif
  return set_length(fd, len);
}

IoError too_large(uint64_t len) {
  return IoError::validation("Cannot grow database file beyond 100 GB (requested " +
                             std::to_string(len / 1'073'741'824ull) +
                             " GB). Split the data across multiple databases or upgrade storage.");
}

// One writer per file. The lock belongs to the open file description, so a second open
// in this process conflicts too, and it goes when the descriptor is closed or the
// process dies.
IoResult<void> lock_exclusively(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(IoError::locked("Database file '" + path + "' is locked by another handle"));
    return std::unexpected(errno_error());
  }
  return {};
}

}  // namespace

MmapFile::MmapFile(std::string path, util::UniqueFd fd, uint8_t* base, uint64_t map_len, uint64_t file_len)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      base_(base),
      map_len_(map_len),
      file_len_(file_len),
      allocated_len_(file_len) {}

MmapFile::MmapFile(MmapFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      base_(std::exchange(other.base_, nullptr)),
      map_len_(std::exchange(other.map_len_, 0)),
      file_len_(std::exchange(other.file_len_, 0)),
      allocated_len_(std::exchange(other.allocated_len_, 0)),
      observer_(std::exchange(other.observer_, nullptr)) {}

MmapFile& MmapFile::operator=(MmapFile&& other) noexcept {
  if (this != &other) {
    unmap();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    base_ = std::exchange(other.base_, nullptr);
    map_len_ = std::exchange(other.map_len_, 0);
    file_len_ = std::exchange(other.file_len_, 0);
    allocated_len_ = std::exchange(other.allocated_len_, 0);
    observer_ = std::exchange(other.observer_, nullptr);
  }
  return *this;
}

MmapFile::~MmapFile() { unmap(); }

void MmapFile::unmap() {
  if (base_ != nullptr) ::munmap(base_, static_cast<size_t>(map_len_));
  base_ = nullptr;
  map_len_ = 0;
}

IoResult<MmapFile> MmapFile::create(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errno_error());
  // A file we made but could not size or map is removed again, so a retry can create it.
  auto fail = [&](IoError error) -> IoResult<MmapFile> {
    ::unlink(path.c_str());
    return std::unexpected(std::move(error));
  };
  if (auto locked = lock_exclusively(fd.get(), path); !locked) return fail(locked.error());
  if (auto sized = set_length(fd.get(), kNewFileBytes); !sized) return fail(sized.error());
  const uint64_t map_len = reservation_for(kNewFileBytes);
  auto base = map_file(fd.get(), map_len);
  if (!base) return fail(base.error());
  return MmapFile(path, std::move(fd), *base, map_len, kNewFileBytes);
}

IoResult<MmapFile> MmapFile::open(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::io("Not a regular file"));
  if (auto locked = lock_exclusively(fd.get(), path); !locked) return std::unexpected(locked.error());
  // The length that counts is the one the lock holder sees.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error());
  const uint64_t file_len = static_cast<uint64_t>(st.st_size);
  const uint64_t map_len = reservation_for(file_len);
  auto base = map_file(fd.get(), map_len);
  if (!base) return std::unexpected(base.error());
  return MmapFile(path, std::move(fd), *base, map_len, file_len);
}

std::span<const uint8_t> MmapFile::page(uint32_t page) const {
  const uint64_t start = static_cast<uint64_t>(page) * kPageSize;
  if (start + kPageSize > file_len_) return {};
  return {base_ + start, kPageSize};
}

IoResult<void> MmapFile::write_page(uint32_t page, std::span<const uint8_t> image) {
  if (image.size() != kPageSize) {
    return std::unexpected(IoError::io("Page data must be exactly " + std::to_string(kPageSize) + " bytes"));
  }
  const uint64_t start = static_cast<uint64_t>(page) * kPageSize;
  if (start + kPageSize > file_len_) {
    return std::unexpected(IoError::io("Page " + std::to_string(page) + " out of bounds"));
  }
  if (observer_ != nullptr) {
    if (auto allowed = observer_->before_write(page, image); !allowed) return allowed;
  }
  size_t done = 0;
  while (done < image.size()) {
    const ssize_t n = ::pwrite(fd_.get(), image.data() + done, image.size() - done, static_cast<off_t>(start + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error());
    }
    if (n == 0) return std::unexpected(IoError::io("write returned no progress"));
    done += static_cast<size_t>(n);
  }
  return {};
}

IoResult<void> MmapFile::reserve(uint64_t len) {
  if (len > kMaxFileBytes) return std::unexpected(too_large(len));
  if (len <= allocated_len_) return {};
  if (auto extended = extend_file(fd_.get(), len, /*blocks=*/true); !extended) return extended;
  allocated_len_ = len;
  return {};
}

IoResult<void> MmapFile::release_reserve() {
  if (allocated_len_ <= file_len_) return {};
  if (auto cut = set_length(fd_.get(), file_len_); !cut) return cut;
  allocated_len_ = file_len_;
  return {};
}

IoResult<void> MmapFile::grow(uint64_t new_len) {
  if (new_len > kMaxFileBytes) return std::unexpected(too_large(new_len));
  if (new_len <= file_len_) return {};
  if (new_len > allocated_len_) {
    if (auto extended = extend_file(fd_.get(), new_len, /*blocks=*/false); !extended) return extended;
  }
  if (new_len > map_len_) {
    // The new mapping exists before the old one goes, so a failure leaves a usable file.
    const uint64_t map_len = reservation_for(new_len);
    auto base = map_file(fd_.get(), map_len);
    if (!base) return std::unexpected(base.error());
    unmap();
    base_ = *base;
    map_len_ = map_len;
  }
  file_len_ = new_len;
  allocated_len_ = std::max(allocated_len_, new_len);
  return {};
}

IoResult<void> MmapFile::flush() {
  if (observer_ != nullptr) {
    if (auto refused = observer_->before_sync(); !refused) return refused;
  }
  if (file_len_ > 0 && ::msync(base_, static_cast<size_t>(file_len_), MS_SYNC) != 0) {
    return std::unexpected(errno_error());
  }
  if (observer_ != nullptr) observer_->after_flush(0, page_count());
  return {};
}

IoResult<void> MmapFile::flush_pages(uint32_t first, uint32_t count) {
  const uint64_t start = static_cast<uint64_t>(first) * kPageSize;
  const uint64_t len = static_cast<uint64_t>(count) * kPageSize;
  if (start + len > file_len_) {
    return std::unexpected(IoError::io("Page " + std::to_string(first + count - 1) + " out of bounds"));
  }
  if (len > 0 && ::msync(base_ + start, static_cast<size_t>(len), MS_SYNC) != 0) {
    return std::unexpected(errno_error());
  }
  if (observer_ != nullptr) observer_->after_flush(first, count);
  return {};
}

IoResult<void> MmapFile::sync() {
  if (observer_ != nullptr) {
    if (auto refused = observer_->before_sync(); !refused) return refused;
  }
  if (auto ec = util::durable_sync(fd_.get()); ec) return std::unexpected(IoError::from_errno(ec.value(), ec.message()));
  if (observer_ != nullptr) observer_->after_flush(0, page_count());
  return {};
}

}  // namespace norvane::io
