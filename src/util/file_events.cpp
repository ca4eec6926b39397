/*
 * Wraps the file-system calls the storage code makes (file and folder syncs, renames, links,
 * removals, folder creation) so a process-wide FileEvents listener can refuse each one before it
 * runs and hear of it once it succeeds. Each wrapper first asks refusal(), turning a nonzero
 * answer into a generic error_code without touching the file system, then makes the call, then
 * reports success; a failed call is never reported. The listener pointer is published with release
 * and read with acquire, so a listener set on one thread is seen fully built by the others.
 */
#include "util/file_events.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <vector>

#include "util/platform.h"

namespace norvane::util {
namespace {

std::atomic<FileEvents*> g_events{nullptr};

std::error_code refused_with(int err) { return {err, std::generic_category()}; }
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

FileEvents* file_events() { return g_events.load(std::memory_order_acquire); }

void set_file_events(FileEvents* events) { g_events.store(events, std::memory_order_release); }

// Zero lets the call proceed; any other value is taken as the errno-style error the call fails
// with.
int refusal(FileCall call, const std::string& path) {
  FileEvents* events = file_events();
  return events != nullptr ? events->entering(call, path) : 0;
}

// "a/b" gives "a", "/a" gives "/", and "a" gives ".".
std::string folder_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::error_code sync_folder(const std::string& folder) {
  if (int err = refusal(FileCall::FolderSync, folder)) return refused_with(err);
  if (auto ec = sync_directory(folder)) return ec;
  if (FileEvents* events = file_events()) events->folder_synced(folder);
  return {};
}

std::error_code sync_folder_of(const std::string& path) { return sync_folder(folder_of(path)); }

std::error_code sync_file(int fd, const std::string& path) {
  if (int err = refusal(FileCall::Sync, path)) return refused_with(err);
  if (auto ec = durable_data_sync(fd)) return ec;
  if (FileEvents* events = file_events()) events->synced(path);
  return {};
}

void report_write(const std::string& path, uint64_t offset, std::string_view bytes) {
  if (FileEvents* events = file_events()) {
    events->wrote(path, offset, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }
}

std::error_code rename_over(const std::string& from, const std::string& to) {
  if (int err = refusal(FileCall::Rename, from)) return refused_with(err);
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  if (FileEvents* events = file_events()) events->renamed(from, to);
  return {};
}

// A false result from rename_no_replace is not an error; it leads to the link-then-unlink path
// below.
std::error_code rename_without_replacing(const std::string& from, const std::string& to) {
  if (int err = refusal(FileCall::Rename, from)) return refused_with(err);
  const auto moved = rename_no_replace(from, to);
  if (!moved) return moved.error();
  if (*moved) {
    if (FileEvents* events = file_events()) events->renamed(from, to);
    return {};
  }
  // A second name, made only where none exists, then the first one goes. A crash between
  // the two leaves both names on the one file; whoever finds it removes `from`.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  if (FileEvents* events = file_events()) events->linked(from, to);
  // Someone who found both names may have removed `from` already: the move is done.
  if (auto removed = remove_name(from); removed && removed != std::errc::no_such_file_or_directory) return removed;
  return {};
}

std::error_code remove_name(const std::string& path) {
  if (int err = refusal(FileCall::Remove, path)) return refused_with(err);
  if (::unlink(path.c_str()) != 0) return last_error();
  if (FileEvents* events = file_events()) events->removed(path);
  return {};
}

// `made` ends true only when this call created the deepest folder, `path` itself.
std::error_code make_folders(const std::string& path, bool* made) {
  if (made != nullptr) *made = false;
  std::string target = path;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  // The folders to make, the deepest first, up to the first one that exists.
  std::vector<std::string> missing;
  // For "a/b/c" where only "a" exists, missing becomes ["a/b/c", "a/b"], and the loop below makes
  // them in reverse order.
  for (std::string at = target; !at.empty();) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return {ENOTDIR, std::generic_category()};
      break;
    }
    if (errno != ENOENT) return last_error();
    missing.push_back(at);
    const std::string up = folder_of(at);
    // The walk stops at "/", which is its own folder, or at the top of a relative path, whose
    // folder is ".".
    if (up == at || up == ".") break;
    at = up;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (int err = refusal(FileCall::MakeFolder, *it)) return refused_with(err);
    if (::mkdir(it->c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else
      return last_error();
    }
    if (FileEvents* events = file_events()) events->made_folder(*it);
    // The last reverse element is the first one pushed, the target itself; if it already existed
    // meanwhile, the continue above leaves `made` false.
    if (made != nullptr && std::next(it) == missing.rend()) *made = true;
  }
  return {};
}

}  // namespace norvane::util
