#include "io/file_events.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "util/platform.h"

namespace norvane::io {
namespace {

std::atomic<FileEvents*> g_events{nullptr};

std::error_code refused_with(int err) { return {err, std::generic_category()}; }

}  // namespace

FileEvents* file_events() { return g_events.load(std::memory_order_acquire); }

void set_file_events(FileEvents* events) { g_events.store(events, std::memory_order_release); }

int refusal(FileCall call, const std::string& path) {
  FileEvents* events = file_events();
  return events != nullptr ? events->entering(call, path) : 0;
}

IoResult<void> allow(FileCall call, const std::string& path) {
  const int err = refusal(call, path);
  if (err != 0) return std::unexpected(IoError::from_errno(err, std::generic_category().message(err)));
  return {};
}

std::error_code sync_folder_of(const std::string& path) {
  if (int err = refusal(FileCall::FolderSync, path)) return refused_with(err);
  if (auto ec = util::sync_parent_directory(path)) return ec;
  if (FileEvents* events = file_events()) events->folder_synced(path);
  return {};
}

std::error_code rename_without_replacing(const std::string& from, const std::string& to) {
  if (int err = refusal(FileCall::Rename, from)) return refused_with(err);
  const auto moved = util::rename_no_replace(from, to);
  if (!moved) return moved.error();
  if (*moved) {
    if (FileEvents* events = file_events()) events->renamed(from, to);
    return {};
  }
  // A second name, made only where none exists, then the first one goes. A crash between
  // the two leaves both names on the one file; whoever finds it removes `from`.
  if (::link(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
  if (FileEvents* events = file_events()) events->linked(from, to);
  // Someone who found both names may have removed `from` already: the move is done.
  if (auto removed = remove_name(from); removed && removed != std::errc::no_such_file_or_directory) return removed;
  return {};
}

std::error_code remove_name(const std::string& path) {
  if (int err = refusal(FileCall::Remove, path)) return refused_with(err);
  if (::unlink(path.c_str()) != 0) return {errno, std::generic_category()};
  if (FileEvents* events = file_events()) events->removed(path);
  return {};
}

}  // namespace norvane::io
