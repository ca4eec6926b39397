/*
 * Provides file helpers: temporary names beside a target, recognition of such leftovers, writes
 * that loop until every byte is out, whole-file writes that hand a writer callback to
 * write_file_atomic_with, renaming a bad file aside, and reads limited to regular files. A
 * FileError's Missing kind lets a caller treat an absent file as empty rather than broken.
 */
#include "util/atomic_file.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "util/clock.h"
#include "util/file_events.h"

namespace norvane::util {

// Names take the form path.tmp-pid-n; the atomic counter keeps names from threads of one process
// apart.
std::string temporary_sibling(const std::string& path) {
  static std::atomic<unsigned long long> counter{0};
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

bool is_temporary_sibling_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  // The last marker must begin at or after the end of the prefix, so a marker inside the prefix
  // itself does not count.
  const size_t mark = name.rfind(".tmp-");
  if (mark == std::string_view::npos || mark < prefix.size()) return false;
  // "<process id>-<number>", both decimal.
  std::string_view rest = name.substr(mark + 5);
  const size_t dash = rest.find('-');
  // For "_ts_defs.json.tmp-812-3" with prefix "_ts_", rest is "812-3" and is accepted; no dash, an
  // empty process id or an empty counter refuses it.
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return false;
  auto digits = [](std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

void report_whole_file(int fd, const std::string& path) {
  if (file_events() == nullptr) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    // pread from offset 0 reports the whole contents without moving the descriptor's offset; an
    // error or early end reports only the bytes read.
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  report_write(path, 0, bytes);
}

std::error_code write_fully(int fd, std::string_view data) {
  // Loops because write may take only part of the data; an interrupted call is retried, any other
  // failure returns its errno.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  if (auto ec = write_fully(fd, data)) return std::unexpected("write failed: " + ec.message());
  return {};
}

std::expected<void, std::string> write_all(int fd, std::span<const std::string_view> pieces) {
  // Sends pieces in rounds of at most IOV_MAX buffers, leaving out empty or finished pieces; a
  // round with no buffers means all is written.
  iovec batch[IOV_MAX];
  size_t next = 0;        // first piece not yet in a batch
  size_t skip = 0;        // bytes of pieces[next] already written
  while (next < pieces.size()) {
    int count = 0;
    for (size_t i = next; i < pieces.size() && count < IOV_MAX; ++i) {
      const size_t offset = i == next ? skip : 0;
      if (pieces[i].size() == offset) continue;
      batch[count++] = iovec{const_cast<char*>(pieces[i].data()) + offset, pieces[i].size() - offset};
    }
    if (count == 0) break;
    ssize_t n = ::writev(fd, batch, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("write failed: ") + std::strerror(errno));
    }
    // Step over what was written; a short write resumes inside a piece.
    auto done = static_cast<size_t>(n);
    // With pieces of 3 and 5 bytes and 4 written, the first is passed (done 1), then skip becomes
    // 1, so the next round starts one byte into the second piece.
    while (next < pieces.size()) {
      const size_t left = pieces[next].size() - skip;
      if (done < left) {
        skip += done;
        break;
      }
      done -= left;
      ++next;
      skip = 0;
    }
  }
  return {};
}

std::expected<void, std::string> write_file_atomic(const std::string& path, std::span<const std::string_view> pieces,
                                                   AtomicWriteOptions options) {
  return write_file_atomic_with(path, options, [&](int fd) { return write_all(fd, pieces); });
}

std::expected<void, std::string> write_file_atomic(const std::string& path, std::string_view bytes,
                                                   AtomicWriteOptions options) {
  return write_file_atomic_with(path, options, [&](int fd) { return write_all(fd, bytes); });
}

std::expected<std::string, std::string> rename_aside_corrupt(const std::string& path) {
  std::string target = path + ".corrupt-" + std::to_string(unix_seconds());
  struct stat st {};
  // Appends -1, -2 and onward after the time until stat finds no file of that name; the chosen
  // path is returned.
  for (int n = 1; ::stat(target.c_str(), &st) == 0; ++n) {
    target = path + ".corrupt-" + std::to_string(unix_seconds()) + "-" + std::to_string(n);
  }
  if (auto ec = rename_over(path, target)) {
    return std::unexpected(std::string("cannot move aside ") + path + ": " + ec.message());
  }
  return target;
}

namespace {

std::unexpected<FileError> unreadable(std::string message) {
  return std::unexpected(FileError{FileErrorKind::Unreadable, std::move(message)});
}

}  // namespace

std::expected<RegularFile, FileError> open_regular_file(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer that may never come.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // Only ENOENT counts as Missing; every other open failure, and anything not a regular file,
    // such as a directory or device, is Unreadable.
    if (errno == ENOENT) return std::unexpected(FileError{FileErrorKind::Missing, "not found: " + path});
    return unreadable(std::string("cannot open ") + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(std::string("cannot stat ") + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return unreadable("not a regular file: " + path);
  return RegularFile{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

std::expected<std::string, FileError> read_whole_file(const std::string& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // Only the bytes the file held when it was opened: a file that keeps growing cannot
  // keep the read going.
  std::string out(static_cast<size_t>(file->size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(file->fd.get(), out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable(std::string("read failed: ") + std::strerror(errno));
    }
    // End of file before the size seen at open means the file shrank; the shorter contents are
    // returned.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace norvane::util
