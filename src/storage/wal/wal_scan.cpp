#include "storage/wal/wal_scan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/wal/wal.h"
#include "storage/wal/wal_frame_reader.h"
#include "util/unique_fd.h"
#include "util/zstd_codec.h"

namespace norvane::storage {
namespace {

// The shortest record encoding: empty table and key, both values absent.
constexpr uint64_t kMinRecordBytes = 42;
constexpr uint8_t kZstdMagic[4] = {0x28, 0xb5, 0x2f, 0xfd};

// Random reads of the log through one window, so that the frame-by-frame pass and the byte-
// by-byte search past damage both read the file in large pieces.
class LogBytes {
 public:
  LogBytes(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const { return size_; }

  // Copies the `n` bytes at `offset` into `out`; false when the file ends before them.
  std::expected<bool, WalError> read(uint64_t offset, size_t n, char* out) {
    if (offset > size_ || n > size_ - offset) return false;
    if (offset >= window_at_ && offset + n <= window_at_ + window_len_) {
      std::memcpy(out, window_.data() + (offset - window_at_), n);
      return true;
    }
    if (n >= window_.size()) return pread_all(offset, n, out);
    const size_t fill = static_cast<size_t>(std::min<uint64_t>(window_.size(), size_ - offset));
    auto got = pread_all(offset, fill, window_.data());
    if (!got) return got;
    window_at_ = offset;
    window_len_ = *got ? fill : 0;
    if (!*got) return false;
    std::memcpy(out, window_.data(), n);
    return true;
  }

  // A little-endian unsigned integer at `offset`; empty past the end of the log.
  template <typename Uint>
  std::expected<std::optional<Uint>, WalError> uint_at(uint64_t offset) {
    char b[sizeof(Uint)];
    auto got = read(offset, sizeof(Uint), b);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::optional<Uint>();
    Uint v = 0;
    for (size_t i = 0; i < sizeof(Uint); ++i) v |= static_cast<Uint>(static_cast<uint8_t>(b[i])) << (8 * i);
    return v;
  }
  std::expected<std::optional<uint64_t>, WalError> u64_at(uint64_t offset) { return uint_at<uint64_t>(offset); }
  std::expected<std::optional<uint32_t>, WalError> u32_at(uint64_t offset) { return uint_at<uint32_t>(offset); }
  std::expected<std::optional<uint8_t>, WalError> u8_at(uint64_t offset) {
    char b = 0;
    auto got = read(offset, 1, &b);
    if (!got) return std::unexpected(got.error());
    if (!*got) return std::optional<uint8_t>();
    return static_cast<uint8_t>(b);
  }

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
};

// What one whole frame's payload holds.
struct Record {
  std::optional<WalEntry> entry;  // set when readable
  std::string what;               // why not
  std::optional<uint64_t> checked_lsn;  // the record's LSN when its checksum matches
};

Record read_record(const std::string& payload, bool try_zstd) {
  std::string plain;
  std::string_view bytes = payload;
  if (try_zstd) {
    if (auto unpacked = util::zstd_decompress(payload, kWalMaxDecompressedBytes)) {
      plain = std::move(*unpacked);
      bytes = plain;
    }
  }
  Record out;
  auto entry = WalEntry::decode(bytes);
  if (!entry) {
    out.what = "a record does not decode: " + entry.error();
    return out;
  }
  const bool matches = entry->checksum_matches();
  if (matches) out.checked_lsn = entry->lsn;
  // A record shorter than its frame means the length is wrong: the bytes it claims may be
  // records of their own.
  const size_t used = wal_encoded_size(entry->view());
  if (used != bytes.size()) {
    out.what = "a record leaves " + std::to_string(bytes.size() - used) + " bytes of its frame unused";
    return out;
  }
  if (!matches) {
    out.what = "checksum mismatch at LSN " + std::to_string(entry->lsn);
    return out;
  }
  out.entry = std::move(*entry);
  return out;
}

// Whether the bytes at `payload_at` can be a raw record of exactly `length` bytes, judged by
// its op and length fields alone: most offsets are refused after a few bytes, without
// reading a payload. The frame lies inside the file.
std::expected<bool, WalError> plausible_raw_record(LogBytes& log, uint64_t payload_at, uint64_t length) {
  if (length < kMinRecordBytes) return false;
  auto op = log.u32_at(payload_at + 8);
  if (!op) return std::unexpected(op.error());
  if (!*op || **op >= kWalOpCount) return false;
  // lsn, op and txn_id, then the table's and the key's lengths, each followed by its bytes.
  uint64_t used = 20;
  for (int text = 0; text < 2; ++text) {
    auto text_len = log.u64_at(payload_at + used);
    if (!text_len) return std::unexpected(text_len.error());
    if (!*text_len || **text_len > length) return false;
    used += 8 + **text_len;
    if (used > length) return false;
  }
  // The two optional values: a tag byte, and when present a length and the bytes.
  for (int value = 0; value < 2; ++value) {
    if (used + 1 > length) return false;
    auto tag = log.u8_at(payload_at + used);
    if (!tag) return std::unexpected(tag.error());
    if (!*tag || **tag > 1) return false;
    used += 1;
    if (**tag == 0) continue;
    if (used + 8 > length) return false;
    auto value_len = log.u64_at(payload_at + used);
    if (!value_len) return std::unexpected(value_len.error());
    if (!*value_len || **value_len > length) return false;
    used += 8 + **value_len;
    if (used > length) return false;
  }
  return used + 4 == length;
}

class Scanner {
 public:
  Scanner(LogBytes& log, bool try_zstd, bool keep, WalContents& out)
      : log_(log), try_zstd_(try_zstd), keep_(keep), out_(out) {}

  std::expected<void, WalError> run() {
    uint64_t pos = 0;
    while (pos < log_.size()) {
      auto damage = read_frame(pos);
      if (!damage) return std::unexpected(damage.error());
      if (!*damage) continue;  // a readable frame; `pos` moved past it
      auto next = next_readable(pos + 1);
      if (!next) return std::unexpected(next.error());
      (*damage)->offset = pos;
      (*damage)->end = *next;
      (*damage)->records_before = out_.record_count;
      out_.damage.push_back(std::move(**damage));
      pos = *next;
    }
    return {};
  }

 private:
  // Reads the frame at `pos`: a readable one is taken and `pos` moves past it; otherwise the
  // damage found there (its offsets still to be filled in).
  std::expected<std::optional<WalDamage>, WalError> read_frame(uint64_t& pos) {
    WalDamage damage;
    auto length = log_.u32_at(pos);
    if (!length) return std::unexpected(length.error());
    if (!*length) {
      damage.kind = WalDamage::Kind::CutLength;
      damage.what = "the log ends inside a frame length";
      return damage;
    }
    damage.length = **length;
    if (**length > kWalMaxPayloadBytes) {
      damage.kind = WalDamage::Kind::TooLong;
      damage.what = "frame length " + std::to_string(**length) + " exceeds the 64 MB cap";
      return damage;
    }
    if (**length > log_.size() - pos - 4) {
      damage.kind = WalDamage::Kind::PastEnd;
      damage.what = "frame length " + std::to_string(**length) + " runs past the end of the log";
      return damage;
    }
    auto record = record_at(pos, **length);
    if (!record) return std::unexpected(record.error());
    if (record->checked_lsn) out_.highest_lsn = std::max(out_.highest_lsn, *record->checked_lsn);
    if (!record->entry) {
      damage.what = std::move(record->what);
      return damage;
    }
    take(std::move(*record->entry));
    pos += 4 + uint64_t{**length};
    return std::optional<WalDamage>();
  }

  std::expected<Record, WalError> record_at(uint64_t pos, uint32_t length) {
    payload_.resize(length);
    auto got = log_.read(pos + 4, length, payload_.data());
    if (!got) return std::unexpected(got.error());
    if (!*got) return Record{std::nullopt, "the log ends inside a frame", std::nullopt};
    return read_record(payload_, try_zstd_);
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
        char magic[4];
        auto got = log_.read(p + 4, 4, magic);
        if (!got) return std::unexpected(got.error());
        candidate = *got && std::memcmp(magic, kZstdMagic, 4) == 0;
      }
      if (!candidate) {
        auto plausible = plausible_raw_record(log_, p + 4, **length);
        if (!plausible) return std::unexpected(plausible.error());
        candidate = *plausible;
      }
      if (!candidate) continue;
      auto record = record_at(p, **length);
      if (!record) return std::unexpected(record.error());
      if (record->entry) return p;
    }
    return size;
  }

  void take(WalEntry entry) {
    ++out_.record_count;
    out_.highest_lsn = std::max(out_.highest_lsn, entry.lsn);
    if (keep_) out_.records.push_back(std::move(entry));
  }

  LogBytes& log_;
  bool try_zstd_;
  bool keep_;
  WalContents& out_;
  std::string payload_;
};

}  // namespace

std::expected<WalContents, WalError> scan_wal(const std::string& path, bool try_zstd, bool keep_records,
                                              bool* missing) {
  auto opened = open_log_for_reading(path, missing);
  if (!opened) return std::unexpected(opened.error());

  WalContents contents;
  // Only the bytes the file held at the start are read: a file that keeps growing cannot
  // keep the scan going.
  contents.file_size = opened->size;
  LogBytes log(opened->fd.get(), contents.file_size);
  Scanner scanner(log, try_zstd, keep_records, contents);
  if (auto scanned = scanner.run(); !scanned) return std::unexpected(scanned.error());
  return contents;
}

}  // namespace norvane::storage
