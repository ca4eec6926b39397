// The few calls that differ between Linux and macOS: durable sync, sockets without
// SIGPIPE, where the per-user configuration lives, and what a lock needs of the kernel
// (sleeping on a word, the processor a thread runs on).
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace norvane::util {

// Makes the file's written data durable (fsync on Linux, F_FULLFSYNC on macOS).
std::error_code durable_sync(int fd);
// Makes the file's data durable, with only the metadata needed to read it back (its
// length): fdatasync on Linux, F_FULLFSYNC on macOS (where nothing less reaches the disk).
std::error_code durable_data_sync(int fd);
// Syncs the directory `dir`, so a rename, create or removal inside it survives a power cut.
std::error_code sync_directory(const std::string& dir);
// Renames `from` to `to` only if `to` does not exist (EEXIST otherwise), in one step: true
// when done, false (nothing changed) when the file system cannot rename that way.
std::expected<bool, std::error_code> rename_no_replace(const std::string& from, const std::string& to);
// Takes `fd`'s file lock (flock) in `mode`, LOCK_SH or LOCK_EX, without waiting: true when
// taken, false when another open of the file holds it in a way that excludes it.
std::expected<bool, std::error_code> try_lock_file(int fd, int mode);
// Whether two looks at files (stat results) saw the same file: device and inode.
bool same_file(const struct stat& a, const struct stat& b);
// Whether `path` itself (a symbolic link is not followed) names the file open as `fd`.
bool names_open_file(const std::string& path, int fd);
// Whether `path`, symbolic links followed, leads to the file open as `fd`.
bool leads_to_open_file(const std::string& path, int fd);
// send() that never raises SIGPIPE on a closed peer; returns -1 with errno set on failure.
ssize_t send_no_sigpipe(int fd, const void* data, size_t length);
// Prepares a socket so writes to a closed peer never raise SIGPIPE (no-op where send flags do it).
void disable_sigpipe_on_socket(int fd);
// $HOME, else the user database entry; empty when neither is known.
std::string home_directory();
// $XDG_CONFIG_HOME when absolute, else "<home>/.config", else "" (meaning the current directory).
std::string user_config_directory();
// Bytes of physical memory from /proc/meminfo's "MemTotal", 0 when unknown.
unsigned long long physical_memory_bytes();
// Fills `out` with cryptographically secure random bytes; false when the source failed.
bool secure_random_bytes(void* out, size_t length);
// Sleeps while `word` holds `expected`, until a wake_one_on_word on it; it may also return
// for no reason, so the caller looks again. On Linux the kernel's futex, with no spinning or
// yielding first: a thread that yields on a busy processor may not run again for a time
// slice, which the standard library's atomic wait does a few times before it sleeps.
void wait_on_word(std::atomic<uint32_t>& word, uint32_t expected) noexcept;
// Wakes one thread sleeping in wait_on_word on `word` (Linux wakes, of threads of one
// priority, the one that has slept longest).
void wake_one_on_word(std::atomic<uint32_t>& word) noexcept;
// The processor the calling thread runs on (it may move at any time), -1 when unknown.
int32_t current_cpu() noexcept;
// How many times the calling thread was taken off its processor while it could still run
// (by other work, or at the end of its time slice); 0 where unknown.
uint64_t times_preempted() noexcept;

}  // namespace norvane::util
