/*
 * Wraps the POSIX calls whose form differs between Linux and macOS, choosing the variant at
 * compile time from platform macros. Failures come back as std::error_code values built from
 * errno, or as false, empty or zero results, never as exceptions. The futex pair and the standard
 * atomic wait give the same sleep-and-wake contract on both platforms, with the word as the only
 * state a waiter and a waker share.
 */
#include "util/platform.h"

#include <fcntl.h>
#include <pwd.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#endif
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/rand.h>

#include "util/unique_fd.h"

namespace norvane::util {

std::error_code durable_sync(int fd) {
#if defined(__APPLE__)
  // Where F_FULLFSYNC fails, plain fsync is tried before giving up.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return {};
  if (::fsync(fd) == 0) return {};
#else
  if (::fsync(fd) == 0) return {};
#endif
  // errno here is that of the last failed call.
  return {errno, std::generic_category()};
}

std::error_code durable_data_sync(int fd) {
#if defined(__APPLE__)
  return durable_sync(fd);
#else
  // Retried on EINTR; durable_sync does not retry.
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return {errno, std::generic_category()};
  }
  return {};
#endif
}

std::error_code sync_directory(const std::string& dir) {
  // O_DIRECTORY makes the open fail when dir is not a directory.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return {errno, std::generic_category()};
  return durable_sync(fd.get());
}

std::expected<bool, std::error_code> try_lock_file(int fd, int mode) {
  // LOCK_NB makes a held lock return EWOULDBLOCK at once; an interrupted call is retried.
  while (::flock(fd, mode | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return true;
}

std::expected<bool, std::error_code> rename_no_replace(const std::string& from, const std::string& to) {
#if defined(__APPLE__)
  if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return true;
  // On macOS only ENOTSUP counts as unable; EEXIST and every other error go back as errors.
  if (errno == ENOTSUP) return false;
#else
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Older kernels and some file systems (network ones among them) know no such rename.
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
#endif
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

namespace {

// Whether `named` (what a name showed) is the file open as `fd`.
bool is_open_file(const struct stat& named, int fd) {
  struct stat opened {};
  return ::fstat(fd, &opened) == 0 && same_file(named, opened);
}

}  // namespace

bool names_open_file(const std::string& path, int fd) {
  struct stat named {};
  return ::lstat(path.c_str(), &named) == 0 && is_open_file(named, fd);
}

bool leads_to_open_file(const std::string& path, int fd) {
  struct stat named {};
  return ::stat(path.c_str(), &named) == 0 && is_open_file(named, fd);
}

ssize_t send_no_sigpipe(int fd, const void* data, size_t length) {
#if defined(MSG_NOSIGNAL)
  return ::send(fd, data, length, MSG_NOSIGNAL);
#else
  return ::send(fd, data, length, 0);  // SO_NOSIGPIPE set by disable_sigpipe_on_socket
#endif
}

void disable_sigpipe_on_socket([[maybe_unused]] int fd) {
#if defined(SO_NOSIGPIPE)
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

std::string home_directory() {
  // An empty HOME is treated as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw {};
  struct passwd* result = nullptr;
  // When the entry does not fit in this buffer, getpwuid_r fails and the result is empty.
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir) {
    return result->pw_dir;
  }
  return {};
}

std::string user_config_directory() {
  // A relative XDG_CONFIG_HOME is ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  const std::string home = home_directory();
  if (!home.empty()) return home + "/.config";
  return {};
}

unsigned long long physical_memory_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    // A prefix test; substr(9) skips the nine characters of "MemTotal:". Example: "MemTotal: 16384
    // kB" gives 16384 * 1024 = 16777216 bytes. Without /proc/meminfo the loop never runs and 0 is
    // returned.
    if (line.rfind("MemTotal:", 0) == 0) {
      std::istringstream fields(line.substr(9));
      unsigned long long kib = 0;
      if (fields >> kib) return kib * 1024ULL;
      return 0;
    }
  }
  return 0;
}

bool secure_random_bytes(void* out, size_t length) {
  // RAND_bytes returns 1 only when every byte was filled.
  return RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(length)) == 1;
}

#if defined(__linux__)
// The futex calls read and wake the word's four bytes, which the atomic holds as they are.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// The kernel compares the word with expected as it goes to sleep, so a wake between the caller's
// load and this call is not lost.
void wait_on_word(std::atomic<uint32_t>& word, uint32_t expected) noexcept {
  // Any return (woken, the word already changed, a signal) sends the caller to look again.
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// The count 1 wakes at most one sleeper.
void wake_one_on_word(std::atomic<uint32_t>& word) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// sched_getcpu returns -1 on failure, matching the unknown value.
int32_t current_cpu() noexcept { return ::sched_getcpu(); }

uint64_t times_preempted() noexcept {
  struct rusage usage {};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  // ru_nivcsw counts involuntary context switches of this thread alone.
  return static_cast<uint64_t>(usage.ru_nivcsw);
}
#else
void wait_on_word(std::atomic<uint32_t>& word, uint32_t expected) noexcept {
  // The standard library's wait, which may spin or yield before it sleeps.
  word.wait(expected, std::memory_order_seq_cst);
}

void wake_one_on_word(std::atomic<uint32_t>& word) noexcept { word.notify_one(); }

int32_t current_cpu() noexcept { return -1; }

uint64_t times_preempted() noexcept { return 0; }
#endif

}  // namespace norvane::util
