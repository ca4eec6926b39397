#include "storage/backup/file_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "storage/backup/copy_target.h"
#include "storage/database/database.h"
#include "util/atomic_file.h"
#include "util/unique_fd.h"

namespace norvane::storage {
namespace {

constexpr size_t kCopyChunkBytes = 1 << 20;

// Copies `size` bytes (fewer if the file ends sooner) of `source` into `target` from their
// current offsets; the byte count is added to `copied`. A file that grows during the copy
// cannot keep it going.
std::expected<void, std::string> copy_stream(int source, int target, uint64_t size, uint64_t& copied) {
#ifdef __linux__
  // In-kernel copy where the file systems allow it.
  for (;;) {
    if (copied >= size) return {};
    const ssize_t n = ::copy_file_range(source, nullptr, target, nullptr, std::min<uint64_t>(kCopyChunkBytes, size - copied), 0);
    if (n > 0) {
      copied += static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (copied == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
    return std::unexpected(std::string(std::strerror(errno)));
  }
#endif
  std::vector<char> buffer(kCopyChunkBytes);
  for (;;) {
    if (copied >= size) return {};
    const ssize_t n = ::read(source, buffer.data(), std::min<uint64_t>(buffer.size(), size - copied));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) return {};
    if (auto written = util::write_all(target, std::string_view(buffer.data(), static_cast<size_t>(n))); !written) {
      return std::unexpected(written.error());
    }
    copied += static_cast<uint64_t>(n);
  }
}

}  // namespace

DbResult<uint64_t> backup_to_file(Database& database, const std::string& source, const std::string& destination) {
  // A refused target is refused before the flush: the call then changes no file.
  CopyTarget target(destination, source, CopyKind::PageFile);
  auto copy_failed = [](const std::string& why) { return std::unexpected(DbError::io("backup: copy failed: " + why)); };
  if (auto allowed = target.check(); !allowed) return copy_failed(allowed.error());
  if (auto flushed = database.flush_for_backup(); !flushed) return std::unexpected(flushed.error());

  const std::filesystem::path parent = std::filesystem::path(destination).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(DbError::io("backup: cannot create dirs: " + ec.message()));
  }

  auto source_file = util::open_regular_file(source);
  if (!source_file) return copy_failed(source_file.error().message);
  const util::UniqueFd& input = source_file->fd;

  uint64_t copied = 0;
  auto written = util::write_file_atomic_with(
      destination, {.mode = 0600, .durable = true, .regular_target_only = true, .target_check = &target},
      [&](int output) { return copy_stream(input.get(), output, source_file->size, copied); });
  if (!written) return copy_failed(written.error());
  return copied;
}

}  // namespace norvane::storage
