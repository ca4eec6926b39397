#include "storage/wal/wal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "io/file_events.h"
#include "util/assert.h"
#include "util/atomic_file.h"
#include "util/binary_codec.h"
#include "util/events.h"
#include "util/platform.h"
#include "util/zstd_codec.h"

namespace norvane::storage {
namespace {

constexpr int kZstdLevel = 3;
// A frame buffer that grew past this for one large record is given back afterwards.
constexpr size_t kRetainedBufferBytes = 1 << 20;

void warn(const std::string& message) { util::emit_event(util::EventLevel::Warn, kWalEventTarget, message); }

// What the file layer's listener (the crash tests) is told of the log.
void tell_resized(const std::string& path, uint64_t length) {
  if (io::FileEvents* events = io::file_events()) events->resized(path, length);
}
void tell_synced(const std::string& path) {
  if (io::FileEvents* events = io::file_events()) events->synced(path);
}

// The listener may refuse a system call before it is made (the tests' fault injection):
// the refusal reads as the call's own failure would.
std::optional<WalError> refused(io::FileCall call, const std::string& path, std::string_view what) {
  if (int err = io::refusal(call, path)) return WalError::from_errno(err, what);
  return std::nullopt;
}

// Forces the log file to stable storage, unless the listener refuses it.
std::error_code force(int fd, const std::string& path) {
  if (int err = io::refusal(io::FileCall::Sync, path)) return {err, std::generic_category()};
  return util::durable_sync(fd);
}

// A frame's length field, ahead of its payload.
void append_frame_length(std::string& frames, size_t payload_size) {
  char field[4];
  util::store_le(field, static_cast<uint32_t>(payload_size));
  frames.append(field, sizeof field);
}

WalDamagePolicy damage_policy_of(WalRecoveryMode mode) {
  switch (mode) {
    case WalRecoveryMode::Strict: return WalDamagePolicy::Fail;
    case WalRecoveryMode::StopAtCorruption: return WalDamagePolicy::Stop;
    case WalRecoveryMode::SkipCorrupted: return WalDamagePolicy::SkipFrame;
  }
  return WalDamagePolicy::Fail;
}

}  // namespace

Wal::Wal(std::string path, WalSettings settings, util::UniqueFd writer, uint64_t next_lsn, uint64_t file_size)
    : path_(std::move(path)),
      settings_(settings),
      writer_(std::move(writer)),
      next_lsn_(next_lsn),
      file_size_(file_size),
      highest_lsn_(next_lsn - 1) {}

Wal::Wal(Wal&& other) noexcept
    : path_(std::move(other.path_)),
      settings_(other.settings_),
      writer_(std::move(other.writer_)),
      next_lsn_(other.next_lsn_.load()),
      file_size_(other.file_size_),
      highest_lsn_(other.highest_lsn_),
      forced_syncs_(other.forced_syncs_),
      frame_buffer_(std::move(other.frame_buffer_)) {}

Wal& Wal::operator=(Wal&& other) noexcept {
  if (this != &other) {
    path_ = std::move(other.path_);
    settings_ = other.settings_;
    writer_ = std::move(other.writer_);
    next_lsn_.store(other.next_lsn_.load());
    file_size_ = other.file_size_;
    highest_lsn_ = other.highest_lsn_;
    forced_syncs_ = other.forced_syncs_;
    frame_buffer_ = std::move(other.frame_buffer_);
  }
  return *this;
}

std::expected<Wal, WalError> Wal::open(const std::string& path, WalSettings settings) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(WalError::from_error_code(ec, "WAL directory creation failed"));
  }

  WalContents scan;
  bool missing = false;
  if (auto scanned = scan_wal(path, /*try_zstd=*/true, /*keep_records=*/false, &missing)) {
    scan = std::move(*scanned);
  } else if (!missing) {
    return std::unexpected(scanned.error());
  }
  return open_scanned(path, settings, scan, missing);
}

std::expected<Wal, WalError> Wal::open_inspected(const std::string& path, const WalContents& inspected) {
  return open_scanned(path, WalSettings{}, inspected, /*missing=*/false);
}

std::expected<Wal, WalError> Wal::open_scanned(const std::string& path, WalSettings settings, const WalContents& scan,
                                               bool missing) {
  for (const WalDamage& d : scan.damage) {
    if (d.kind == WalDamage::Kind::TooLong) {
      warn("WAL: entry length " + std::to_string(d.length) + " exceeds 64 MB cap — file may be corrupted");
    }
  }

  // Non-blocking until it is known to be a regular file (a FIFO made after the scan
  // would otherwise make the open wait for a reader).
  if (missing) {
    if (auto no = refused(io::FileCall::Create, path, "WAL open failed")) return std::unexpected(*no);
  }
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(WalError::from_errno(errno, "WAL open failed"));
  if (missing) {
    if (io::FileEvents* events = io::file_events()) events->created(path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(WalError::from_errno(errno, "WAL stat failed"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(WalError{WalErrorKind::NotRegular, "WAL is not a regular file: " + path});
  if (::fcntl(fd.get(), F_SETFL, O_APPEND) != 0) return std::unexpected(WalError::from_errno(errno, "WAL open failed"));

  // A crash during an append can leave the last frame cut off. Appending after it would
  // make every later record part of that frame's payload, so it is cut away first. Damage
  // that readable frames follow stays: the replay decides what it means.
  uint64_t end = scan.file_size;
  const WalDamage* tail = scan.tail();
  if (tail && tail->breaks_framing()) {
    end = tail->offset;
    if (auto no = refused(io::FileCall::Resize, path, "WAL cut-back failed")) return std::unexpected(*no);
    if (::ftruncate(fd.get(), static_cast<off_t>(end)) != 0) {
      return std::unexpected(WalError::from_errno(errno, "WAL cut-back failed"));
    }
    tell_resized(path, end);
    if (auto ec = force(fd.get(), path)) return std::unexpected(WalError::from_error_code(ec, "WAL cut-back failed"));
    tell_synced(path);
    const std::string cut = std::to_string(scan.file_size - end);
    warn(tail->kind == WalDamage::Kind::TooLong ? "WAL: cut off " + cut + " bytes from a frame length above the cap on"
                                                : "WAL: cut off " + cut + " bytes of an incomplete last record");
  }
  return Wal(path, settings, std::move(fd), scan.highest_lsn + 1, end);
}

std::expected<uint64_t, WalError> Wal::append(const WalEntryView& entry) {
  return append_all(std::span<const WalEntryView>(&entry, 1));
}

std::expected<uint64_t, WalError> Wal::append_all(std::span<const WalEntryView> entries) {
  return append_frames(entries, /*group=*/false);
}

std::expected<uint64_t, WalError> Wal::append_group(std::span<const WalEntryView> entries) {
  return append_frames(entries, /*group=*/true);
}

std::expected<uint64_t, WalError> Wal::append_frames(std::span<const WalEntryView> entries, bool group) {
  if (entries.empty()) return next_lsn_.load();
  const size_t count = entries.size() + (group ? 1 : 0);
  // LSNs are taken first: a failed append leaves a gap in the numbering.
  const uint64_t first = next_lsn_.fetch_add(count);
  // Replay applies records in LSN order: a record numbered at or below one already in the
  // file would be applied before older writes it follows. So no LSN is taken twice while
  // the file holds records, and a group's first LSN names it alone.
  NORVANE_ASSERT(first > highest_lsn_);
  highest_lsn_ = first + count - 1;

  frame_buffer_.clear();
  bool force = settings_.sync_mode == WalSyncMode::Always;
  std::string plain;
  // Such a frame would make every later open refuse the log: it is refused here instead.
  auto refuse_oversized = [this](size_t size) -> std::expected<uint64_t, WalError> {
    std::string().swap(frame_buffer_);
    return std::unexpected(
        WalError{WalErrorKind::InvalidInput, "WAL entry of " + std::to_string(size) + " bytes exceeds 64 MB cap"});
  };
  for (size_t i = 0; i < count; ++i) {
    WalEntryView record = i < entries.size() ? entries[i] : WalEntryView::commit(first);
    record.lsn = first + i;
    if (group) {
      // The records of a group are the engine's own writes, of no transaction before this.
      NORVANE_ASSERT(record.txn_id == 0 || record.op == WalOp::Commit);
      record.txn_id = first;
    }
    // A group's Commit record marks its records whole, not durable: they reach stable
    // storage with the records around them, when a flush forces the log first.
    if (settings_.sync_mode == WalSyncMode::OnCommit && record.op == WalOp::Commit && !group) force = true;
    const uint32_t checksum = wal_checksum(record);
    const size_t frame_at = frame_buffer_.size();
    if (settings_.compression == WalCompression::None) {
      // The common case: the record is encoded straight into the frame buffer.
      const size_t size = wal_encoded_size(record);
      if (size > kWalMaxPayloadBytes) return refuse_oversized(size);
      frame_buffer_.reserve(frame_at + 4 + size);
      append_frame_length(frame_buffer_, size);
      encode_wal_entry(record, checksum, frame_buffer_);
      continue;
    }
    plain.clear();
    plain.reserve(wal_encoded_size(record));
    encode_wal_entry(record, checksum, plain);
    auto packed = util::zstd_compress(plain, kZstdLevel);  // a failure keeps the raw bytes
    const std::string& payload = packed ? *packed : plain;
    if (payload.size() > kWalMaxPayloadBytes) return refuse_oversized(payload.size());
    append_frame_length(frame_buffer_, payload.size());
    frame_buffer_.append(payload);
  }
  auto written = write_frames(force);
  if (frame_buffer_.capacity() > kRetainedBufferBytes) {
    frame_buffer_.clear();
    frame_buffer_.shrink_to_fit();
  }
  if (!written) return std::unexpected(written.error());
  return first;
}

std::expected<void, WalError> Wal::write_frames(bool force_sync) {
  if (!writer_) return std::unexpected(WalError{WalErrorKind::NotConnected, "WAL not open"});
  if (auto no = refused(io::FileCall::Write, path_, "WAL write failed")) return std::unexpected(*no);
  if (auto ec = util::write_fully(writer_.get(), frame_buffer_)) {
    // Part of the frames may be in the file; later frames written after them would be
    // unreadable, so they go. If they cannot go, nothing more may be appended.
    const bool refused_cut = io::refusal(io::FileCall::Resize, path_) != 0;
    if (refused_cut || ::ftruncate(writer_.get(), static_cast<off_t>(file_size_)) != 0) writer_.reset();
    return std::unexpected(WalError::from_error_code(ec, "WAL write failed: write failed"));
  }
  if (io::FileEvents* events = io::file_events()) {
    events->wrote(path_, file_size_,
                  {reinterpret_cast<const uint8_t*>(frame_buffer_.data()), frame_buffer_.size()});
  }
  file_size_ += frame_buffer_.size();
  if (force_sync) {
    if (auto ec = force(writer_.get(), path_)) return std::unexpected(WalError::from_error_code(ec, "WAL sync failed"));
    tell_synced(path_);
    ++forced_syncs_;
  }
  return {};
}

std::expected<void, WalError> Wal::retract_to(uint64_t offset) {
  if (!writer_) return std::unexpected(WalError{WalErrorKind::NotConnected, "WAL not open"});
  if (offset >= file_size_) return {};
  const int refused_with = io::refusal(io::FileCall::Resize, path_);
  if (refused_with != 0 || ::ftruncate(writer_.get(), static_cast<off_t>(offset)) != 0) {
    const int err = refused_with != 0 ? refused_with : errno;
    writer_.reset();
    return std::unexpected(WalError::from_errno(err, "WAL retract failed"));
  }
  tell_resized(path_, offset);
  file_size_ = offset;
  return {};
}

std::expected<void, WalError> Wal::cut_to(uint64_t offset) {
  if (auto cut = retract_to(offset); !cut) return cut;
  if (auto ec = force(writer_.get(), path_)) return std::unexpected(WalError::from_error_code(ec, "WAL cut-back failed"));
  tell_synced(path_);
  return {};
}

std::expected<std::vector<WalEntry>, WalError> Wal::read_all() const {
  auto read = scan_wal(path_, settings_.compression == WalCompression::Zstd, /*keep_records=*/true, nullptr,
                       damage_policy_of(settings_.recovery_mode));
  if (!read) return std::unexpected(read.error());
  const auto bad = std::ranges::count(read->damage, WalDamage::Kind::BadRecord, &WalDamage::kind);
  if (bad > 0) {
    warn("WAL Recovery: " + std::to_string(read->records.size()) + " good entries, " + std::to_string(bad) +
         " corrupted/skipped");
  }
  return std::move(read->records);
}

std::expected<WalContents, WalError> Wal::read_contents() const {
  return scan_wal(path_, settings_.compression == WalCompression::Zstd, /*keep_records=*/true);
}

std::expected<WalContents, WalError> Wal::inspect(const std::string& path, bool* missing) {
  return scan_wal(path, WalSettings{}.compression == WalCompression::Zstd, /*keep_records=*/true, missing);
}

std::expected<void, WalError> Wal::sync() {
  if (!writer_) return std::unexpected(WalError{WalErrorKind::NotConnected, "WAL not open"});
  if (file_size_ == 0) return {};
  if (auto ec = force(writer_.get(), path_)) return std::unexpected(WalError::from_error_code(ec, "WAL sync failed"));
  tell_synced(path_);
  return {};
}

std::expected<void, WalError> Wal::truncate() {
  writer_.reset();
  if (auto no = refused(io::FileCall::Reopen, path_, "WAL truncate failed")) return std::unexpected(*no);
  util::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC));
  if (!fd) return std::unexpected(WalError::from_errno(errno, "WAL truncate failed"));
  writer_ = std::move(fd);
  tell_resized(path_, 0);
  file_size_ = 0;
  next_lsn_.store(1);
  highest_lsn_ = 0;
  // The emptied log must stay empty across a power cut: records from before the sync
  // replayed over newer pages would bring back old values.
  if (auto ec = force(writer_.get(), path_)) {
    return std::unexpected(WalError::from_error_code(ec, "WAL truncate sync failed"));
  }
  tell_synced(path_);
  return {};
}

}  // namespace norvane::storage
