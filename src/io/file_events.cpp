#include "io/file_events.h"

#include <atomic>

#include "util/platform.h"

namespace norvane::io {
namespace {

std::atomic<FileEvents*> g_events{nullptr};

}  // namespace

FileEvents* file_events() { return g_events.load(std::memory_order_acquire); }

void set_file_events(FileEvents* events) { g_events.store(events, std::memory_order_release); }

std::error_code sync_folder_of(const std::string& path) {
  if (auto ec = util::sync_parent_directory(path)) return ec;
  if (FileEvents* events = file_events()) events->folder_synced(path);
  return {};
}

}  // namespace norvane::io
