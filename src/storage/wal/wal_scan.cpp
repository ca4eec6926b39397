#include "storage/wal/wal_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/wal/wal.h"
#include "util/binary_codec.h"
#include "util/unique_fd.h"
#include "util/zstd_codec.h"

namespace norvane::storage {
namespace {

constexpr uint8_t kZstdMagic[4] = {0x28, 0xb5, 0x2f, 0xfd};

// A log file opened for reading, with its length at the open.
struct OpenedLog {
  util::UniqueFd fd;
  uint64_t size = 0;
};

// Opens a log for reading without blocking (a FIFO in its place must not make the caller
// wait) and refuses anything but a regular file. Fails with the operating system's error;
// `*missing` (when given) tells whether the failure was that the file does not exist.
std::expected<OpenedLog, WalError> open_log_for_reading(const std::string& path, bool* missing) {
  if (missing) *missing = false;
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (missing) *missing = err == ENOENT;
    return std::unexpected(WalError::from_errno(err, "WAL open failed"));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(WalError::from_errno(errno, "WAL stat failed"));
  // A directory is a log that cannot be opened; anything else but a regular file is refused.
  // EISDIR is the true cause, not a marker: the number any read of it would fail with, and
  // the one the page file's own open of a directory fails with (so both get the same code).
  if (S_ISDIR(st.st_mode)) return std::unexpected(WalError::from_errno(EISDIR, "WAL open failed"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(WalError{WalErrorKind::NotRegular, "WAL is not a regular file: " + path});
  return OpenedLog{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

// Random reads of the log through one window, so that the frame-by-frame pass and the byte-
// by-byte search past damage both read the file in large pieces.
class LogBytes {
 public:
  LogBytes(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const { return size_; }

  // The `n` bytes at `offset`, valid until the next read: a view into the window, or into a
  // buffer of their own when the window cannot hold them. Nullopt when the file ends before
  // them.
  std::expected<std::optional<std::string_view>, WalError> view(uint64_t offset, size_t n) {
    if (offset > size_ || n > size_ - offset) return std::nullopt;
    if (offset >= window_at_ && offset + n <= window_at_ + window_len_) {
      return std::string_view(window_.data() + (offset - window_at_), n);
    }
    if (n >= window_.size()) {
      large_.resize(n);
      auto got = pread_all(offset, n, large_.data());
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::nullopt;
      return std::string_view(large_);
    }
    const size_t fill = static_cast<size_t>(std::min<uint64_t>(window_.size(), size_ - offset));
    auto got = pread_all(offset, fill, window_.data());
    if (!got) return std::unexpected(got.error());
    window_at_ = offset;
    window_len_ = *got ? fill : 0;
    if (!*got) return std::nullopt;
    return std::string_view(window_.data(), n);
  }

  // A little-endian unsigned integer at `offset`; empty past the end of the log.
  template <typename Uint>
  std::expected<std::optional<Uint>, WalError> uint_at(uint64_t offset) {
    auto bytes = view(offset, sizeof(Uint));
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::optional<Uint>();
    return util::load_le<Uint>((*bytes)->data());
  }
  std::expected<std::optional<uint32_t>, WalError> u32_at(uint64_t offset) { return uint_at<uint32_t>(offset); }

 private:
  // False when the file turned out shorter than it was at the start of the scan.
  std::expected<bool, WalError> pread_all(uint64_t offset, size_t n, char* out) {
    size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(WalError::from_errno(errno, "WAL read failed"));
      }
      if (got == 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }

  int fd_;
  uint64_t size_;
  std::string window_ = std::string(64 * 1024, '\0');
  uint64_t window_at_ = 0;
  size_t window_len_ = 0;
  std::string large_;  // a run longer than the window
};

// What one whole frame's payload holds. Kept from frame to frame, so that its buffers are
// reused and a readable record moves once, into the contents.
struct FrameRecord {
  WalEntry entry;                 // when `decoded`
  bool decoded = false;
  std::string decode_error;       // the decoder's text when it did not decode
  size_t unused = 0;              // payload bytes after the record
  bool checksum_matches = false;
  bool cut_short = false;         // the file ended inside the payload (it shrank while read)
};

void read_record(std::string_view payload, bool try_zstd, FrameRecord& out) {
  std::string plain;
  std::string_view bytes = payload;
  if (try_zstd) {
    if (auto unpacked = util::zstd_decompress(payload, kWalMaxDecompressedBytes)) {
      plain = std::move(*unpacked);
      bytes = plain;
    }
  }
  out.cut_short = false;
  auto decoded = WalEntry::decode_into(bytes, out.entry);
  out.decoded = decoded.has_value();
  if (!decoded) {
    out.decode_error = std::move(decoded.error());
    return;
  }
  out.checksum_matches = out.entry.checksum_matches();
  out.unused = bytes.size() - wal_encoded_size(out.entry.view());
}

// Walks a record's layout over the log's bytes, reading only its op, lengths and tags, to
// tell whether the bytes at `at` can be a raw record of exactly `length` bytes.
class QuickFields {
 public:
  QuickFields(LogBytes& log, uint64_t at, uint64_t length) : log_(log), at_(at), length_(length) {}

  template <std::unsigned_integral T>
  bool fixed(const T&) {
    return take(sizeof(T));
  }
  bool op(const WalOp&) {
    auto index = read<uint32_t>();
    return index && *index < kWalOpCount && take(4);
  }
  bool text(std::string_view) {
    auto len = read<uint64_t>();
    return len && take(8) && take(*len);
  }
  bool optional(const std::optional<std::string_view>&) {
    auto tag = read<uint8_t>();
    if (!tag || *tag > 1 || !take(1)) return false;
    return *tag == 0 || text({});
  }

  bool fills_frame() const { return used_ == length_; }
  const std::optional<WalError>& failure() const { return failure_; }

 private:
  // Steps over `n` bytes of the frame; false when they run past it.
  bool take(uint64_t n) {
    if (n > length_ - used_) return false;
    used_ += n;
    return true;
  }
  // The integer at the current place, inside the frame; nullopt past it (or on a failed read).
  template <typename Uint>
  std::optional<Uint> read() {
    if (sizeof(Uint) > length_ - used_) return std::nullopt;
    auto v = log_.uint_at<Uint>(at_ + used_);
    if (!v) {
      failure_ = std::move(v.error());
      return std::nullopt;
    }
    return *v;
  }

  LogBytes& log_;
  uint64_t at_;
  uint64_t length_;
  uint64_t used_ = 0;
  std::optional<WalError> failure_;
};

// Whether the bytes at `payload_at` can be a raw record of exactly `length` bytes, judged by
// its op and length fields alone: most offsets are refused after a few bytes, without
// reading a payload. The frame lies inside the file.
std::expected<bool, WalError> plausible_raw_record(LogBytes& log, uint64_t payload_at, uint64_t length) {
  static const uint64_t shortest = wal_encoded_size(WalEntryView{});
  if (length < shortest) return false;
  QuickFields fields(log, payload_at, length);
  const WalEntryView shape;
  const uint32_t checksum = 0;
  const bool walked = walk_wal_record(shape, checksum, fields);
  if (fields.failure()) return std::unexpected(*fields.failure());
  return walked && fields.fills_frame();
}

class Scanner {
 public:
  Scanner(LogBytes& log, bool try_zstd, bool keep, WalDamagePolicy on_damage, WalContents& out)
      : log_(log), try_zstd_(try_zstd), keep_(keep), on_damage_(on_damage), out_(out) {}

  std::expected<void, WalError> run() {
    uint64_t pos = 0;
    while (pos < log_.size()) {
      auto damage = read_frame(pos);
      if (!damage) return std::unexpected(damage.error());
      if (!*damage) continue;  // a readable frame; `pos` moved past it
      WalDamage& found = **damage;
      found.offset = pos;
      found.records_before = out_.record_count;
      if (on_damage_ == WalDamagePolicy::ReadPast) {
        auto next = next_readable(pos + 1);
        if (!next) return std::unexpected(next.error());
        found.end = *next;
        out_.damage.push_back(std::move(found));
        pos = *next;
        continue;
      }
      if (on_damage_ == WalDamagePolicy::Fail && found.kind != WalDamage::Kind::CutLength) {
        return std::unexpected(WalError{WalErrorKind::InvalidData, refusal(found)});
      }
      const bool skip = on_damage_ == WalDamagePolicy::SkipFrame && found.kind == WalDamage::Kind::BadRecord;
      found.end = skip ? pos + 4 + uint64_t{found.length} : log_.size();
      out_.damage.push_back(std::move(found));
      if (!skip) break;
      pos = out_.damage.back().end;
    }
    return {};
  }

 private:
  // Reads the frame at `pos`: a readable one is taken and `pos` moves past it (nullopt);
  // otherwise the damage found there (its offsets still to be filled in).
  std::expected<std::optional<WalDamage>, WalError> read_frame(uint64_t& pos) {
    auto length = log_.u32_at(pos);
    if (!length) return std::unexpected(length.error());
    if (!*length) return damage(WalDamage::Kind::CutLength, 0, "the log ends inside a frame length");
    if (**length > kWalMaxPayloadBytes) {
      return damage(WalDamage::Kind::TooLong, **length,
                    "frame length " + std::to_string(**length) + " exceeds the 64 MB cap");
    }
    if (**length > log_.size() - pos - 4) {
      return damage(WalDamage::Kind::PastEnd, **length,
                    "frame length " + std::to_string(**length) + " runs past the end of the log");
    }
    if (auto read = read_record_at(pos, **length); !read) return std::unexpected(read.error());
    if (record_.decoded && record_.checksum_matches) out_.highest_lsn = std::max(out_.highest_lsn, record_.entry.lsn);
    if (auto bad = what_is_wrong()) return damage(WalDamage::Kind::BadRecord, **length, std::move(*bad));
    take(pos);
    pos += 4 + uint64_t{**length};
    return std::nullopt;
  }

  static WalDamage damage(WalDamage::Kind kind, uint32_t length, std::string what) {
    WalDamage d;
    d.kind = kind;
    d.length = length;
    d.what = std::move(what);
    return d;
  }

  // Reads the record of the whole frame at `pos` into `record_`.
  std::expected<void, WalError> read_record_at(uint64_t pos, uint32_t length) {
    auto payload = log_.view(pos + 4, length);
    if (!payload) return std::unexpected(payload.error());
    if (*payload) {
      read_record(**payload, try_zstd_, record_);
    } else {
      record_.decoded = false;
      record_.cut_short = true;
    }
    return {};
  }

  // Why the record just read is not readable, or nullopt. Only a reading past damage asks
  // that the record fill its frame: the others trust the frame's length.
  std::optional<std::string> what_is_wrong() const {
    if (record_.cut_short) return "the log ends inside a frame";
    if (!record_.decoded) return "a record does not decode: " + record_.decode_error;
    if (on_damage_ == WalDamagePolicy::ReadPast && record_.unused != 0) {
      return "a record leaves " + std::to_string(record_.unused) + " bytes of its frame unused";
    }
    if (!record_.checksum_matches) return "checksum mismatch at LSN " + std::to_string(record_.entry.lsn);
    return std::nullopt;
  }

  // The failure of a reading that refuses damage, in the words the log has always used.
  std::string refusal(const WalDamage& damage) const {
    switch (damage.kind) {
      case WalDamage::Kind::TooLong:
        return "WAL entry length " + std::to_string(damage.length) + " exceeds 64 MB cap — file corrupted";
      case WalDamage::Kind::PastEnd:
      case WalDamage::Kind::CutLength:
        return "Partial WAL entry at position " + std::to_string(out_.record_count);
      case WalDamage::Kind::BadRecord: break;
    }
    if (record_.cut_short) return "Partial WAL entry at position " + std::to_string(out_.record_count);
    if (!record_.decoded) return "WAL deserialize error: " + record_.decode_error;
    return "Corrupted WAL entry LSN=" + std::to_string(record_.entry.lsn);
  }

  // The first offset from `from` on where a whole readable frame starts; the file's end
  // when there is none.
  std::expected<uint64_t, WalError> next_readable(uint64_t from) {
    const uint64_t size = log_.size();
    for (uint64_t p = from; p + 4 < size; ++p) {
      auto length = log_.u32_at(p);
      if (!length) return std::unexpected(length.error());
      if (!*length || **length > kWalMaxPayloadBytes || **length > size - p - 4) continue;
      bool candidate = false;
      if (try_zstd_) {
        auto magic = log_.view(p + 4, sizeof kZstdMagic);
        if (!magic) return std::unexpected(magic.error());
        candidate = *magic && std::memcmp((*magic)->data(), kZstdMagic, sizeof kZstdMagic) == 0;
      }
      if (!candidate) {
        auto plausible = plausible_raw_record(log_, p + 4, **length);
        if (!plausible) return std::unexpected(plausible.error());
        candidate = *plausible;
      }
      if (!candidate) continue;
      if (auto read = read_record_at(p, **length); !read) return std::unexpected(read.error());
      if (!what_is_wrong()) return p;
    }
    return size;
  }

  void take(uint64_t pos) {
    ++out_.record_count;
    out_.highest_lsn = std::max(out_.highest_lsn, record_.entry.lsn);
    if (!keep_) return;
    out_.records.push_back(std::move(record_.entry));
    out_.offsets.push_back(pos);
  }

  LogBytes& log_;
  bool try_zstd_;
  bool keep_;
  WalDamagePolicy on_damage_;
  WalContents& out_;
  FrameRecord record_;  // the record of the frame read last
};

}  // namespace

std::expected<WalContents, WalError> scan_wal(const std::string& path, bool try_zstd, bool keep_records, bool* missing,
                                              WalDamagePolicy on_damage) {
  auto opened = open_log_for_reading(path, missing);
  if (!opened) return std::unexpected(opened.error());

  WalContents contents;
  // Only the bytes the file held at the start are read: a file that keeps growing cannot
  // keep the scan going.
  contents.file_size = opened->size;
  LogBytes log(opened->fd.get(), contents.file_size);
  Scanner scanner(log, try_zstd, keep_records, on_damage, contents);
  if (auto scanned = scanner.run(); !scanned) return std::unexpected(scanned.error());
  return contents;
}

}  // namespace norvane::storage
