#include "storage/backup/file_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "storage/database/database.h"
#include "util/atomic_file.h"
#include "util/unique_fd.h"

namespace norvane::storage {
namespace {

constexpr size_t kCopyChunkBytes = 1 << 20;

bool same_file(const struct stat& a, const std::string& path) {
  struct stat b {};
  return ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Copies all of `source` into `target` from their current offsets; the byte count is
// added to `copied`.
std::expected<void, std::string> copy_stream(int source, int target, uint64_t& copied) {
#ifdef __linux__
  // In-kernel copy where the file systems allow it.
  for (;;) {
    const ssize_t n = ::copy_file_range(source, nullptr, target, nullptr, kCopyChunkBytes, 0);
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
    const ssize_t n = ::read(source, buffer.data(), buffer.size());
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
  if (auto flushed = database.flush_for_backup(); !flushed) return std::unexpected(flushed.error());

  const std::filesystem::path parent = std::filesystem::path(destination).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(DbError::io("backup: cannot create dirs: " + ec.message()));
  }

  util::UniqueFd input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input) return std::unexpected(DbError::io("backup: copy failed: " + std::string(std::strerror(errno))));
  struct stat destination_stat {};
  if (::stat(destination.c_str(), &destination_stat) == 0) {
    struct stat source_stat {};
    if (::fstat(input.get(), &source_stat) == 0 && source_stat.st_dev == destination_stat.st_dev &&
        source_stat.st_ino == destination_stat.st_ino) {
      return std::unexpected(DbError::io("backup: copy failed: the destination is the database file itself"));
    }
    if (same_file(destination_stat, source + ".wal")) {
      return std::unexpected(DbError::io("backup: copy failed: the destination is the database's log"));
    }
  }

  uint64_t copied = 0;
  auto written = util::write_file_atomic_with(destination, {.mode = 0600, .durable = true},
                                              [&](int output) { return copy_stream(input.get(), output, copied); });
  if (!written) return std::unexpected(DbError::io("backup: copy failed: " + written.error()));
  return copied;
}

}  // namespace norvane::storage
