#include "io/mmap_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <optional>
#include <vector>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "io/file_events.h"
#include "io/positioned_write.h"
#include "util/assert.h"
#include "util/crc32.h"
#include "util/platform.h"

namespace norvane::io {
namespace {

IoError errno_error() {
  const int err = errno;
  return IoError::from_errno(err, std::generic_category().message(err));
}

// Whether every page lies in [first, end).
[[maybe_unused]] bool pages_within(std::span<const PageCache::Dirty> pages, uint32_t first, uint32_t end) {
  return std::all_of(pages.begin(), pages.end(), [&](const PageCache::Dirty& d) { return d.page >= first && d.page < end; });
}

// Whether `sealer` would leave the image as it is: it was sealed after its last change.
[[maybe_unused]] bool sealed(MmapFile::PageSealer sealer, const uint8_t* image) {
  std::array<uint8_t, kPageSize> again;
  std::memcpy(again.data(), image, kPageSize);
  sealer(again);
  return std::memcmp(again.data(), image, kPageSize) == 0;
}

// Address space to reserve for a file of `len` bytes, so that growth rarely remaps. A
// remap forgets every page the process had mapped, and on a large file the first touch of
// a page is most of what a random read costs (a fault, and in a VM the host's own cost of
// a page new to the process): a file that grew by a load would have to be touched anew.
// So the reservation is generous, at least 16 GiB and twice the file beyond that (address
// space only; bytes past the end of the file are never touched).
uint64_t reservation_for(uint64_t len) {
  constexpr uint64_t kMinReserve = 16ull << 30;
  return whole_pages(std::max({kMinReserve, std::min(2 * len, kMaxFileBytes), len}));
}

// Where the process's address space is limited: the file and up to 1 GiB more.
uint64_t modest_reservation_for(uint64_t len) {
  constexpr uint64_t kMinReserve = 64ull << 20;
  constexpr uint64_t kMaxHeadroom = 1ull << 30;
  return whole_pages(std::max(kMinReserve, len + std::min<uint64_t>(len, kMaxHeadroom)));
}

struct Mapping {
  uint8_t* base;
  uint64_t len;
};

IoResult<Mapping> map_file(int fd, uint64_t file_len) {
  for (const uint64_t map_len : {reservation_for(file_len), modest_reservation_for(file_len)}) {
    void* base = ::mmap(nullptr, static_cast<size_t>(map_len), PROT_READ, MAP_SHARED, fd, 0);
    if (base != MAP_FAILED) return Mapping{static_cast<uint8_t*>(base), map_len};
    if (errno != ENOMEM) break;
  }
  return std::unexpected(errno_error());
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

IoError locked_by_another_handle(const std::string& path) {
  return IoError::locked("Database file '" + path + "' is locked by another handle");
}

// How long an open waits for looks at its file to end; a look lasts a few system calls.
constexpr auto kLookPatience = std::chrono::seconds(2);
constexpr auto kFirstLookWait = std::chrono::microseconds(50);
constexpr auto kLongestLookWait = std::chrono::milliseconds(5);
// An open starts again on a name that was given another file meanwhile at least this many
// times, and for as long as it would wait for looks: each new start follows a replacement
// that ended, so a loaded machine running a backup after another only slows it.
constexpr int kOpenAttempts = 4;

// Takes `fd`'s lock in `mode` without waiting: true when taken, false when someone else
// holds it in a way that excludes it.
IoResult<bool> try_lock(int fd, int mode) {
  auto taken = util::try_lock_file(fd, mode);
  if (!taken) return std::unexpected(IoError::from_errno(taken.error().value(), taken.error().message()));
  return *taken;
}

// One writer per file. The lock belongs to the open file description, so a second open
// in this process conflicts too, and it goes when the descriptor is closed or the
// process dies. A handle holds it exclusive; a look at the file by a writer about to
// replace it (see the header) holds it shared for a moment. So when the lock is taken the
// open asks for it shared: refused, a handle holds it and the open fails at once; granted,
// only looks hold it, and the open lets it go and tries again a little later.
IoResult<void> lock_exclusively(int fd, const std::string& path) {
  const auto give_up = std::chrono::steady_clock::now() + kLookPatience;
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstLookWait);
  for (;;) {
    auto exclusive = try_lock(fd, LOCK_EX);
    if (!exclusive) return std::unexpected(exclusive.error());
    if (*exclusive) return {};
    auto shared = try_lock(fd, LOCK_SH);
    if (!shared) return std::unexpected(shared.error());
    if (!*shared) return std::unexpected(locked_by_another_handle(path));
    (void)::flock(fd, LOCK_UN);
    if (std::chrono::steady_clock::now() >= give_up) return std::unexpected(locked_by_another_handle(path));
    std::this_thread::sleep_for(wait);
    wait = std::min<std::chrono::nanoseconds>(wait * 2, kLongestLookWait);
  }
}

}  // namespace

MmapFile::MmapFile(std::string path, util::UniqueFd fd, uint8_t* base, uint64_t map_len, uint64_t file_len)
    : path_(std::move(path)),
      fd_(std::move(fd)),
      base_(base),
      map_len_(map_len),
      file_len_(file_len),
      allocated_len_(file_len),
      flushed_pages_(static_cast<uint32_t>(file_len / kPageSize)) {}

MmapFile::MmapFile(MmapFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      base_(std::exchange(other.base_, nullptr)),
      map_len_(std::exchange(other.map_len_, 0)),
      file_len_(std::exchange(other.file_len_, 0)),
      allocated_len_(std::exchange(other.allocated_len_, 0)),
      observer_(std::exchange(other.observer_, nullptr)),
      cache_(std::move(other.cache_)),
      flushed_pages_(std::exchange(other.flushed_pages_, 0)),
      durable_flushes_(std::exchange(other.durable_flushes_, 0)),
      sealer_(std::exchange(other.sealer_, nullptr)),
      double_write_(std::exchange(other.double_write_, std::nullopt)),
      double_write_owner_(other.double_write_owner_),
      last_flush_(other.last_flush_) {}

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
    cache_ = std::move(other.cache_);
    flushed_pages_ = std::exchange(other.flushed_pages_, 0);
    durable_flushes_ = std::exchange(other.durable_flushes_, 0);
    sealer_ = std::exchange(other.sealer_, nullptr);
    double_write_ = std::exchange(other.double_write_, std::nullopt);
    double_write_owner_ = other.double_write_owner_;
    last_flush_ = other.last_flush_;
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
  if (auto ok = allow(FileCall::Create, path); !ok) return std::unexpected(ok.error());
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errno_error());
  if (FileEvents* events = file_events()) events->created(path);
  // Until the lock is held, whoever clears away an unfinished create of this name may take
  // the file for one and remove it: it is then no longer ours to remove, and the create
  // fails as one that lost a race.
  if (auto locked = lock_exclusively(fd.get(), path); !locked) return std::unexpected(locked.error());
  if (!util::names_open_file(path, fd.get())) return std::unexpected(locked_by_another_handle(path));
  // A file we made but could not size or map is removed again, so a retry can create it.
  // Nobody else removes it while we hold the lock. A removal that fails leaves a file that
  // the next create of the name clears away.
  auto fail = [&](IoError error) -> IoResult<MmapFile> {
    (void)remove_name(path);
    return std::unexpected(std::move(error));
  };
  if (auto ok = allow(FileCall::Resize, path); !ok) return fail(ok.error());
  if (auto sized = set_length(fd.get(), kNewFileBytes); !sized) return fail(sized.error());
  if (FileEvents* events = file_events()) events->resized(path, kNewFileBytes);
  auto mapped = map_file(fd.get(), kNewFileBytes);
  if (!mapped) return fail(mapped.error());
  return MmapFile(path, std::move(fd), mapped->base, mapped->len, kNewFileBytes);
}

IoResult<MmapFile> MmapFile::open(const std::string& path) {
  util::UniqueFd fd;
  struct stat st {};
  // A file backup may put a new file at the name while the open waits for the look the
  // backup took at the old one: the open then starts again on the file the name leads to,
  // never keeping a file no name leads to.
  const auto give_up = std::chrono::steady_clock::now() + kLookPatience;
  for (int attempt = 1;; ++attempt) {
    fd.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return std::unexpected(errno_error());
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::io("Not a regular file"));
    if (auto locked = lock_exclusively(fd.get(), path); !locked) return std::unexpected(locked.error());
    if (util::leads_to_open_file(path, fd.get())) break;
    if (attempt >= kOpenAttempts && std::chrono::steady_clock::now() >= give_up) {
      return std::unexpected(IoError::locked("Database file '" + path + "' kept being replaced while it was opened"));
    }
  }
  // The length that counts is the one the lock holder sees.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error());
  const uint64_t file_len = static_cast<uint64_t>(st.st_size);
  auto mapped = map_file(fd.get(), file_len);
  if (!mapped) return std::unexpected(mapped.error());
  return MmapFile(path, std::move(fd), mapped->base, mapped->len, file_len);
}

std::span<const uint8_t> MmapFile::stored_page(uint32_t page) const {
  const uint64_t start = static_cast<uint64_t>(page) * kPageSize;
  if (start + kPageSize > file_len_) return {};
  return {base_ + start, kPageSize};
}

std::span<const uint8_t> MmapFile::page(uint32_t page) const {
  const uint64_t start = static_cast<uint64_t>(page) * kPageSize;
  if (start + kPageSize > file_len_) return {};
  if (const uint8_t* dirty = cache_.find(page)) return {dirty, kPageSize};
  return {base_ + start, kPageSize};
}

IoError MmapFile::out_of_bounds(uint32_t page) {
  return IoError::io("Page " + std::to_string(page) + " out of bounds");
}

IoResult<void> MmapFile::write_page(uint32_t page, std::span<const uint8_t> image, PageRank rank) {
  if (image.size() != kPageSize) {
    return std::unexpected(IoError::io("Page data must be exactly " + std::to_string(kPageSize) + " bytes"));
  }
  if (stored_page(page).empty()) return std::unexpected(out_of_bounds(page));
  std::memcpy(cache_.take_for_overwrite(page, rank), image.data(), kPageSize);
  return {};
}

std::span<uint8_t> MmapFile::page_for_update(uint32_t page, PageRank rank) {
  auto stored = stored_page(page);
  if (stored.empty()) return {};
  return {cache_.take(page, stored, rank), kPageSize};
}

IoResult<void> MmapFile::write_out(std::span<const PageCache::Dirty> pages, uint64_t& written) {
  FileEvents* events = file_events();
  size_t i = 0;
  std::vector<iovec> iov;
  while (i < pages.size()) {
    // One run of consecutive pages, as far as the observer lets the writes through.
    size_t end = i;
    std::optional<IoError> refused;
    while (end < pages.size() && end - i < IOV_MAX && (end == i || pages[end].page == pages[end - 1].page + 1)) {
      if (observer_ != nullptr) {
        if (auto allowed = observer_->before_write(pages[end].page, {pages[end].image, kPageSize}); !allowed) {
          refused = allowed.error();
          break;
        }
      }
      ++end;
    }
    iov.clear();
    for (size_t k = i; k < end; ++k) {
      // A tree page reaches the file only sealed after its last change (page 0 is no tree page).
      NORVANE_ASSERT(pages[k].page == 0 || sealer_ == nullptr || sealed(sealer_, pages[k].image));
      iov.push_back({pages[k].image, kPageSize});
    }
    const uint64_t offset = static_cast<uint64_t>(pages[i].page) * kPageSize;
    if (auto ok = allow(FileCall::Write, path_); !ok) return ok;
    if (auto ok = write_all_at(fd_.get(), iov, offset); !ok) return ok;
    if (events != nullptr) {
      for (size_t k = i; k < end; ++k) {
        events->wrote(path_, static_cast<uint64_t>(pages[k].page) * kPageSize, {pages[k].image, kPageSize});
      }
    }
    written += end - i;
    if (refused) return std::unexpected(std::move(*refused));
    i = end;
  }
  return {};
}

IoResult<void> MmapFile::reserve(uint64_t len) {
  if (len > kMaxFileBytes) return std::unexpected(too_large(len));
  // Whole pages only: a power cut or a kill leaves the reservation in place, and a file
  // that ends in part of a page is not a database file to anyone who looks at it.
  len = whole_pages(len);
  if (len <= allocated_len_) return {};
  if (auto ok = allow(FileCall::Resize, path_); !ok) return ok;
  if (auto extended = extend_file(fd_.get(), len, /*blocks=*/true); !extended) return extended;
  allocated_len_ = len;
  if (FileEvents* events = file_events()) events->resized(path_, len);
  return {};
}

IoResult<void> MmapFile::round_up_to_whole_pages() {
  if (file_len_ % kPageSize == 0) return {};
  const uint64_t len = whole_pages(file_len_);
  if (len > map_len_) {
    auto mapped = map_file(fd_.get(), len);
    if (!mapped) return std::unexpected(mapped.error());
    unmap();
    base_ = mapped->base;
    map_len_ = mapped->len;
  }
  if (auto ok = allow(FileCall::Resize, path_); !ok) return ok;
  if (auto extended = extend_file(fd_.get(), len, /*blocks=*/false); !extended) return extended;
  if (FileEvents* events = file_events()) events->resized(path_, len);
  file_len_ = len;
  allocated_len_ = std::max(allocated_len_, len);
  flushed_pages_ = page_count();
  return sync();
}

IoResult<std::vector<uint32_t>> MmapFile::put_back(const DoubleWriteFile::Contents& copy, PageCheck only_if_broken) {
  std::vector<uint32_t> written;
  FileEvents* events = file_events();
  for (size_t i = 0; i < copy.copied.size() && i < copy.images.size(); ++i) {
    const uint32_t page = copy.copied[i].page;
    auto stored = stored_page(page);
    const auto& image = copy.images[i];
    if (only_if_broken != nullptr && (page == 0 || stored.empty() || only_if_broken(page, stored))) continue;
    if (stored.empty()) return std::unexpected(out_of_bounds(page));
    if (std::equal(image.begin(), image.end(), stored.begin())) continue;
    iovec one{const_cast<uint8_t*>(image.data()), kPageSize};
    if (auto ok = allow(FileCall::Write, path_); !ok) return std::unexpected(ok.error());
    if (auto ok = write_all_at(fd_.get(), std::span(&one, 1), static_cast<uint64_t>(page) * kPageSize); !ok) {
      return std::unexpected(ok.error());
    }
    if (events != nullptr) events->wrote(path_, static_cast<uint64_t>(page) * kPageSize, image);
    written.push_back(page);
  }
  if (!written.empty()) {
    if (auto synced = sync(); !synced) return std::unexpected(synced.error());
  }
  return written;
}

bool MmapFile::stored_page_is(uint32_t page, const uint8_t* image) const {
  auto stored = stored_page(page);
  return !stored.empty() && std::memcmp(stored.data(), image, kPageSize) == 0;
}

bool MmapFile::stored_page_has_crc(uint32_t page, uint32_t crc) const {
  auto stored = stored_page(page);
  return !stored.empty() && util::crc32(stored) == crc;
}

IoResult<void> MmapFile::release_reserve() {
  if (allocated_len_ <= file_len_) return {};
  if (auto ok = allow(FileCall::Resize, path_); !ok) return ok;
  if (auto cut = set_length(fd_.get(), file_len_); !cut) return cut;
  if (FileEvents* events = file_events()) events->resized(path_, file_len_);
  allocated_len_ = file_len_;
  return {};
}

IoResult<void> MmapFile::cut_back_to(uint64_t len) {
  // Every page past `len` was made since the open and never written to the file.
  NORVANE_ASSERT(durable_flushes_ == 0);
  if (std::max(file_len_, allocated_len_) <= len) return {};
  if (auto ok = allow(FileCall::Resize, path_); !ok) return ok;
  if (auto cut = set_length(fd_.get(), len); !cut) return cut;
  if (FileEvents* events = file_events()) events->resized(path_, len);
  file_len_ = std::min(file_len_, len);
  allocated_len_ = len;
  return {};
}

IoResult<void> MmapFile::data_sync() { return sync_file(/*data_only=*/true); }

IoResult<void> MmapFile::sync() { return sync_file(/*data_only=*/false); }

IoResult<void> MmapFile::sync_file(bool data_only) {
  if (observer_ != nullptr) {
    if (auto refused = observer_->before_sync(); !refused) return refused;
  }
  if (auto ok = allow(FileCall::Sync, path_); !ok) return ok;
#if defined(__APPLE__)
  data_only = false;  // only the full sync makes data durable there
#endif
  if (data_only) {
    while (::fdatasync(fd_.get()) != 0) {
      if (errno != EINTR) return std::unexpected(errno_error());
    }
  } else if (auto ec = util::durable_sync(fd_.get()); ec) {
    return std::unexpected(IoError::from_errno(ec.value(), ec.message()));
  }
  if (observer_ != nullptr) observer_->after_flush(0, page_count());
  if (FileEvents* events = file_events()) events->synced(path_);
  return {};
}

IoResult<MmapFile::FlushReport> MmapFile::flush(std::span<const uint8_t> interim_header,
                                                const DoubleWriteFile::Stamp& stamp) {
  FlushReport report;
  if (cache_.dirty_count() == 0) return report;
  NORVANE_ASSERT(interim_header.empty() || interim_header.size() == kPageSize);
  // The copy carries page 0's final image: written back, the file says which flush it holds.
  NORVANE_ASSERT(!double_write_ || cache_.find(0) != nullptr);
  // Step 1 writes the new pages (behind an interim page 0), step 2 every page overwritten
  // in place (page 0 among them), both in page order.
  const std::vector<PageCache::Dirty> dirty = cache_.dirty_in_order();
  std::vector<PageCache::Dirty> fresh, in_place;
  for (const auto& d : dirty) {
    if (d.page != 0 && sealer_ != nullptr) sealer_({d.image, kPageSize});
    (d.page != 0 && d.page >= flushed_pages_ ? fresh : in_place).push_back(d);
  }
  // Step 2 overwrites only pages the last flush left in the file.
  NORVANE_ASSERT(pages_within(in_place, 0, flushed_pages_));
  const bool copied = double_write_.has_value();
  if (copied) {
    // Its region goes out beside step 1; nothing of it counts until `commit`.
    if (auto ok = double_write_->stage(double_write_owner_, stamp, in_place, fresh); !ok) {
      return std::unexpected(ok.error());
    }
    report.double_write_pages = in_place.size();
  }
  // The interim page 0 is a copy: the cached page 0 (written in step 2) is not touched.
  // It is the one page step 1 overwrites that the last flush left in the file.
  std::array<uint8_t, kPageSize> interim{};
  if (interim_header.size() == kPageSize) {
    std::memcpy(interim.data(), interim_header.data(), kPageSize);
    fresh.insert(fresh.begin(), PageCache::Dirty{0, PageRank::Inner, interim.data()});
  }
  NORVANE_ASSERT(pages_within(std::span(fresh).subspan(interim_header.empty() ? 0 : 1), flushed_pages_, page_count()));
  if (!fresh.empty()) {
    if (auto ok = write_out(fresh, report.pages_written); !ok) return std::unexpected(ok.error());
    if (auto ok = data_sync(); !ok) return std::unexpected(ok.error());
    ++report.data_syncs;
  }
  // The copy can verify only from here on, with the new pages it names already durable.
  if (copied) {
    const uint64_t syncs_before = double_write_->syncs();
    if (auto ok = double_write_->commit(); !ok) return std::unexpected(ok.error());
    report.double_write_syncs = static_cast<uint32_t>(double_write_->syncs() - syncs_before);
  }
  if (!in_place.empty()) {
    if (auto ok = write_out(in_place, report.pages_written); !ok) return std::unexpected(ok.error());
    if (auto ok = data_sync(); !ok) return std::unexpected(ok.error());
    ++report.data_syncs;
  }
  for (const auto& d : dirty) {
    // A page is trusted without a check from here on: the file holds what the flush wrote.
    NORVANE_ASSERT(stored_page_is(d.page, d.image));
    cache_.set_verified(d.page);
  }
  cache_.clear_dirty();
  flushed_pages_ = page_count();
  ++durable_flushes_;
  // The flush is whole on disk: the copy gives back what no crash needs any more.
  if (copied) double_write_->give_back(/*keep_previous=*/!last_flush_);
  return report;
}

IoResult<void> MmapFile::grow(uint64_t new_len) {
  if (new_len > kMaxFileBytes) return std::unexpected(too_large(new_len));
  if (new_len <= file_len_) return {};
  if (new_len > allocated_len_) {
    if (auto ok = allow(FileCall::Resize, path_); !ok) return ok;
    if (auto extended = extend_file(fd_.get(), new_len, /*blocks=*/false); !extended) return extended;
    if (FileEvents* events = file_events()) events->resized(path_, new_len);
  }
  if (new_len > map_len_) {
    // The new mapping exists before the old one goes, so a failure leaves a usable file.
    auto mapped = map_file(fd_.get(), new_len);
    if (!mapped) return std::unexpected(mapped.error());
    unmap();
    base_ = mapped->base;
    map_len_ = mapped->len;
  }
  file_len_ = new_len;
  allocated_len_ = std::max(allocated_len_, new_len);
  return {};
}

IoResult<void> MmapFile::move_to(const std::string& path) {
  if (auto ec = rename_without_replacing(path_, path)) {
    IoError error = IoError::from_errno(ec.value(), ec.message());
    if (ec == std::errc::file_exists) error.kind = IoErrorKind::NameTaken;
    return std::unexpected(std::move(error));
  }
  path_ = path;
  return {};
}

}  // namespace norvane::io
