#include "io/double_write_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "io/file_events.h"
#include "io/positioned_write.h"
#include "util/assert.h"
#include "util/binary_codec.h"
#include "util/crc32.h"
#include "util/named_file.h"
#include "util/platform.h"

namespace norvane::io {
namespace {

using namespace double_write_layout;
using util::load_le;
using util::store_le;

std::string named(const std::string& path) { return util::named_file("the double-write file", path); }

IoError errno_error(const std::string& what) {
  const int err = errno;
  return IoError::from_errno(err, what + ": " + std::generic_category().message(err));
}

// The directory entry at `entry`.
DoubleWriteFile::Entry entry_at(const uint8_t* entry) {
  return {load_le<uint32_t>(entry + kEntryPageAt), load_le<uint32_t>(entry + kEntryCrcAt)};
}

bool has_magic(std::span<const uint8_t> head) { return std::equal(kMagic.begin(), kMagic.end(), head.begin()); }

using Region = DoubleWriteFile::Region;

// The smallest region holding both `a` and `b`.
Region span_of(const Region& a, const Region& b) {
  const uint64_t begin = std::min(a.offset, b.offset);
  const uint64_t end = std::max(a.offset + a.length, b.offset + b.length);
  return {begin, end - begin};
}

[[maybe_unused]] bool covers(const Region& outer, const Region& inner) {
  return outer.offset <= inner.offset && inner.offset + inner.length <= outer.offset + outer.length;
}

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
  return util::crc32(head.subspan(kV1CrcAt + zero.size()), crc);
}

using Contents = DoubleWriteFile::Contents;
using State = DoubleWriteFile::State;

// Reads the image of every page in `out.copied`, in that order, from `images_at` on. False
// (no images kept) when one is missing or does not match its CRC.
IoResult<bool> read_images(int fd, uint64_t images_at, Contents& out) {
  out.images.resize(out.copied.size());
  for (size_t i = 0; i < out.copied.size(); ++i) {
    auto got = read_all_at(fd, out.images[i].data(), kPageSize, images_at + i * kPageSize);
    if (!got) return std::unexpected(got.error());
    if (!*got || util::crc32(out.images[i]) != out.copied[i].crc) {
      out.images.clear();
      return false;
    }
  }
  return true;
}

// The header's fields, as `encode_header` writes them (version 3) and `parse_header` reads
// them (versions 2 and 3; version 2 names no token).
struct Header {
  uint32_t version = kVersion;
  uint64_t owner = 0, region = 0;
  DoubleWriteFile::Stamp stamp;
  uint32_t copied = 0, fresh = 0, directory_crc = 0;
};

void encode_header(const Header& h, std::span<uint8_t> head) {
  std::copy(kMagic.begin(), kMagic.end(), head.begin());
  store_le(head.data() + kVersionAt, kVersion);
  store_le(head.data() + kOwnerAt, h.owner);
  store_le(head.data() + kFlushAt, h.stamp.flush);
  store_le(head.data() + kRegionAt, h.region);
  store_le(head.data() + kCopiedAt, h.copied);
  store_le(head.data() + kFreshAt, h.fresh);
  store_le(head.data() + kTokenBeforeAt, h.stamp.token_before);
  store_le(head.data() + kTokenAfterAt, h.stamp.token_after);
  store_le(head.data() + kDirectoryCrcAt, h.directory_crc);
  store_le(head.data() + kHeaderCrcAt, util::crc32(head.first(kHeaderCrcAt)));
}

// A header sector of version 2 or 3 that checks, or nullopt.
std::optional<Header> parse_header(std::span<const uint8_t, kHeaderBytes> h) {
  if (!has_magic(h)) return std::nullopt;
  Header out;
  out.version = load_le<uint32_t>(h.data() + kVersionAt);
  if (out.version != kVersion && out.version != kVersion2) return std::nullopt;
  const bool tokens = out.version == kVersion;
  const size_t crc_at = tokens ? kHeaderCrcAt : kV2HeaderCrcAt;
  if (util::crc32(h.first(crc_at)) != load_le<uint32_t>(h.data() + crc_at)) return std::nullopt;
  out.owner = load_le<uint64_t>(h.data() + kOwnerAt);
  out.stamp.flush = load_le<uint64_t>(h.data() + kFlushAt);
  out.region = load_le<uint64_t>(h.data() + kRegionAt);
  out.copied = load_le<uint32_t>(h.data() + kCopiedAt);
  out.fresh = load_le<uint32_t>(h.data() + kFreshAt);
  out.directory_crc = load_le<uint32_t>(h.data() + (tokens ? kDirectoryCrcAt : kV2DirectoryCrcAt));
  if (tokens) {
    out.stamp.token_before = load_le<uint64_t>(h.data() + kTokenBeforeAt);
    out.stamp.token_after = load_le<uint64_t>(h.data() + kTokenAfterAt);
  }
  return out;
}

IoResult<Contents> read_version1(int fd, uint64_t size, uint64_t owner, std::span<const uint8_t, kHeaderBytes> head,
                                 DoubleWriteFile::Reading reading) {
  Contents out;
  out.version = kVersion1;
  if (load_le<uint64_t>(head.data() + kOwnerAt) != owner) {
    out.state = State::Foreign;
    return out;
  }
  const uint64_t count = load_le<uint32_t>(head.data() + kV1CountAt);
  const uint64_t images_at = whole_pages(kV1HeaderBytes + count * kEntryBytes);
  if (images_at + count * kPageSize > size) return out;  // cut short: never made durable
  std::vector<uint8_t> all(static_cast<size_t>(kV1HeaderBytes + count * kEntryBytes));
  auto got = read_all_at(fd, all.data(), all.size(), 0);
  if (!got) return std::unexpected(got.error());
  if (!*got || v1_head_crc(all) != load_le<uint32_t>(all.data() + kV1CrcAt)) return out;
  out.flush = load_le<uint64_t>(head.data() + kFlushAt);
  for (uint64_t i = 0; i < count; ++i) out.copied.push_back(entry_at(all.data() + kV1HeaderBytes + i * kEntryBytes));
  if (reading == DoubleWriteFile::Reading::HeaderAndDirectory) {
    out.images_unread = true;
    out.directory_known = true;
    out.state = State::Whole;
    return out;
  }
  got = read_images(fd, images_at, out);
  if (!got) return std::unexpected(got.error());
  if (!*got) {
    out.copied.clear();
    return out;
  }
  out.directory_known = true;
  out.state = State::Whole;
  return out;
}

}  // namespace

IoResult<DoubleWriteFile> DoubleWriteFile::create(const std::string& path) {
  if (auto ok = allow(FileCall::Create, path); !ok) {
    const IoError& e = ok.error();
    return std::unexpected(IoError{e.kind, "cannot make " + named(path) + ": " + e.message, e.os_errno});
  }
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errno_error("cannot make " + named(path)));
  // An older file of that name may have had wider permissions.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(errno_error("cannot make " + named(path)));
  if (FileEvents* events = file_events()) events->created(path);
  return DoubleWriteFile(path, std::move(fd));
}

IoResult<DoubleWriteFile> DoubleWriteFile::open(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_error("cannot open " + named(path)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_error("cannot open " + named(path)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::io(named(path) + " is not a regular file"));
  DoubleWriteFile file(path, std::move(fd));
  file.length_ = static_cast<uint64_t>(st.st_size);
  // Until a header of this version names a region, everything the file holds is kept as
  // it is (an older version's copy among it) until the first commit replaces it.
  file.in_force_ = {0, file.length_};
  std::array<uint8_t, kHeaderBytes> head{};
  auto got = read_all_at(file.fd_.get(), head.data(), head.size(), 0);
  if (!got) return std::unexpected(got.error());
  if (*got) {
    if (auto h = parse_header(head)) file.in_force_ = {h->region, region_length(h->copied, h->fresh)};
  }
  file.in_force_before_ = file.in_force_;
  return file;
}

IoResult<void> DoubleWriteFile::stage(uint64_t owner, const Stamp& stamp, std::span<const PageCache::Dirty> copied,
                                      std::span<const PageCache::Dirty> fresh) {
  const uint64_t length = region_length(copied.size(), fresh.size());
  const uint64_t offset = place_region(in_force_.offset, in_force_.length, length);
  // What a crash must find whole stays untouched: the region goes past the header's page,
  // and before or behind the region in force, never over it.
  NORVANE_ASSERT(offset % kPageSize == 0 && offset >= kPageSize);
  NORVANE_ASSERT(offset + length <= in_force_.offset || offset >= in_force_.offset + in_force_.length);
  const size_t entries = copied.size() + fresh.size();
  directory_.assign(static_cast<size_t>(whole_pages(entries * kEntryBytes)), 0);
  uint8_t* entry = directory_.data();
  for (auto pages : {copied, fresh}) {
    for (const auto& d : pages) {
      store_le(entry + kEntryPageAt, d.page);
      store_le(entry + kEntryCrcAt, util::crc32({d.image, kPageSize}));
      entry += kEntryBytes;
    }
  }
  std::vector<iovec> iov;
  iov.reserve(copied.size() + 1);
  if (!directory_.empty()) iov.push_back({directory_.data(), directory_.size()});
  for (const auto& d : copied) iov.push_back({d.image, kPageSize});
  if (auto written = write_at(iov, offset); !written) return written;
#if defined(__linux__)
  // Start the writeback now: the page file's own writes of the flush's first step go out
  // meanwhile, and the sync in `commit` finds little left to wait for. Only a hint.
  (void)::sync_file_range(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#endif
  head_.assign(kPageSize, 0);
  const uint32_t directory_crc = util::crc32(std::span<const uint8_t>(directory_).first(entries * kEntryBytes));
  encode_header({kVersion, owner, offset, stamp, static_cast<uint32_t>(copied.size()),
                 static_cast<uint32_t>(fresh.size()), directory_crc},
                head_);
  staged_ = Region{offset, length};
  return {};
}

IoResult<void> DoubleWriteFile::write_at(std::span<iovec> iov, uint64_t offset) {
  // The write consumes the buffer list; the crash tests' recorder is told what it held.
  FileEvents* events = file_events();
  std::vector<iovec> written_list;
  if (events != nullptr) written_list.assign(iov.begin(), iov.end());
  uint64_t end = offset;
  for (const iovec& v : iov) end += v.iov_len;
  auto written = allow(FileCall::Write, path_);
  if (written) written = write_all_at(fd_.get(), iov, offset);
  if (!written) {
    const IoError& e = written.error();
    return std::unexpected(IoError{e.kind, "write to " + named(path_) + " failed: " + e.message, e.os_errno});
  }
  for (const iovec& v : written_list) {
    if (events != nullptr) events->wrote(path_, offset, {static_cast<const uint8_t*>(v.iov_base), v.iov_len});
    offset += v.iov_len;
  }
  length_ = std::max(length_, end);
  return {};
}

IoResult<void> DoubleWriteFile::sync_staged() const {
  if (int err = refusal(FileCall::Sync, path_)) {
    const std::string why = std::generic_category().message(err);
    return std::unexpected(IoError::from_errno(err, "sync of " + named(path_) + " failed: " + why));
  }
#if defined(__APPLE__)
  if (auto ec = util::durable_sync(fd_.get()); ec) {
    return std::unexpected(IoError::from_errno(ec.value(), "sync of " + named(path_) + " failed: " + ec.message()));
  }
#else
  while (::fdatasync(fd_.get()) != 0) {
    if (errno != EINTR) return std::unexpected(errno_error("sync of " + named(path_) + " failed"));
  }
#endif
  return {};
}

IoResult<void> DoubleWriteFile::commit() {
  // The flush stages its copy before it commits it, and commits only a stage that succeeded.
  NORVANE_ASSERT(staged_.has_value());
  if (!staged_) return std::unexpected(IoError::io("nothing staged in " + named(path_)));
  // The region first: a header never names bytes that a crash could still lose.
  if (auto synced = data_sync(); !synced) return synced;
  iovec one{head_.data(), head_.size()};
  auto done = write_at(std::span(&one, 1), 0);
  if (done) done = data_sync();
  if (!done) {
    // The header on disk may name the staged region or still the old one, whole or torn:
    // until a commit succeeds, both stay clear of every later stage.
    const Region old = in_force_;
    in_force_ = span_of(old, *staged_);
    NORVANE_ASSERT(covers(in_force_, old) && covers(in_force_, *staged_));
    staged_.reset();
    return done;
  }
  in_force_before_ = in_force_;
  in_force_ = *staged_;
  staged_.reset();
  return {};
}

void DoubleWriteFile::give_back(bool keep_previous) {
  // Between a stage and its commit the staged region lies past both: it must stay.
  NORVANE_ASSERT(!staged_.has_value());
  if (staged_) return;
  uint64_t keep = in_force_.offset + in_force_.length;
  if (keep_previous) keep = std::max(keep, in_force_before_.offset + in_force_before_.length);
  // The header's page stays: it is what every read begins with.
  const uint64_t length = std::max<uint64_t>(keep, kPageSize);
  if (length_ <= length || !allow(FileCall::Resize, path_)) return;
  if (!set_length(fd_.get(), length)) return;
  length_ = length;
  if (FileEvents* events = file_events()) events->resized(path_, length);
}

IoResult<void> DoubleWriteFile::data_sync() {
  if (auto synced = sync_staged(); !synced) return synced;
  ++syncs_;
  if (FileEvents* events = file_events()) events->synced(path_);
  return {};
}

IoResult<DoubleWriteFile::Contents> DoubleWriteFile::read(uint64_t owner, Reading reading) const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(errno_error("cannot read " + named(path_)));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  Contents out;
  std::array<uint8_t, kHeaderBytes> head{};
  auto got = read_all_at(fd_.get(), head.data(), head.size(), 0);
  if (!got) return std::unexpected(got.error());
  if (!*got || !has_magic(head)) return out;
  const uint32_t version = load_le<uint32_t>(head.data() + kVersionAt);
  if (version == kVersion1) return read_version1(fd_.get(), size, owner, head, reading);
  if (version != kVersion && version != kVersion2) {
    out.state = State::Foreign;
    out.version = version;
    return out;
  }
  const auto h = parse_header(head);
  if (!h) return out;
  out.version = h->version;
  if (h->owner != owner) {
    out.state = State::Foreign;
    return out;
  }
  out.flush = h->stamp.flush;
  out.token_before = h->stamp.token_before;
  out.token_after = h->stamp.token_after;
  out.state = State::Damaged;
  const uint64_t entries = static_cast<uint64_t>(h->copied) + h->fresh;
  if (h->region % kPageSize != 0 || h->region < kPageSize || h->region + region_length(h->copied, h->fresh) > size) {
    return out;
  }
  std::vector<uint8_t> directory(static_cast<size_t>(entries * kEntryBytes));
  got = read_all_at(fd_.get(), directory.data(), directory.size(), h->region);
  if (!got) return std::unexpected(got.error());
  if (!*got || util::crc32(directory) != h->directory_crc) return out;
  out.directory_known = true;
  for (uint64_t i = 0; i < entries; ++i) {
    (i < h->copied ? out.copied : out.fresh).push_back(entry_at(directory.data() + i * kEntryBytes));
  }
  if (reading == Reading::HeaderAndDirectory) {
    out.images_unread = true;
    out.state = State::Whole;
    return out;
  }
  got = read_images(fd_.get(), h->region + whole_pages(entries * kEntryBytes), out);
  if (!got) return std::unexpected(got.error());
  if (*got) out.state = State::Whole;
  return out;
}

}  // namespace norvane::io
