// Template part of atomic_file.h.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/file_events.h"
#include "util/regular_target.h"
#include "util/unique_fd.h"

namespace norvane::util {

// Both regular-target checks and the temporary file's creation happen in this function, so the
// callback only ever sees a fresh descriptor opened with O_EXCL on a name no other writer here
// uses.
template <class Fn>
std::expected<void, std::string> write_file_atomic_with(const std::string& path, AtomicWriteOptions options,
                                                        Fn&& fill) {
  if (options.regular_target_only) {
    if (auto refused = refuse_non_regular_target(path)) return std::unexpected(std::move(*refused));
  }
  const std::string temp = temporary_sibling(path);
  if (int err = refusal(FileCall::Create, temp)) {
    return std::unexpected("cannot create " + temp + ": " + std::strerror(err));
  }
  // Readable too: a listener is told what the writer put in by reading it back.
  UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, options.mode));
  if (!fd) return std::unexpected(std::string("cannot create ") + temp + ": " + std::strerror(errno));
  if (FileEvents* events = file_events()) events->created(temp);
  // Once the temporary file exists every failure goes through here, closing the descriptor before
  // removing the temporary name so no half-written sibling is left behind.
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    fd.reset();
    (void)remove_name(temp);
    return std::unexpected(std::move(message));
  };
  if (int err = refusal(FileCall::Write, temp)) return fail(std::string("write failed: ") + std::strerror(err));
  if (auto filled = fill(fd.get()); !filled) return fail(filled.error());
  // The report comes before the sync and the rename, so the listener learns the contents while
  // they still sit under the temporary name.
  report_whole_file(fd.get(), temp);
  if (options.forced || options.durable) {
    if (auto ec = sync_file(fd.get(), temp)) return fail("sync failed: " + ec.message());
  }
  // release() passes the descriptor to close() so a close error is reported; after that, fail's
  // reset() finds nothing left to close.
  if (::close(fd.release()) != 0) return fail(std::string("close failed: ") + std::strerror(errno));
  if (options.regular_target_only) {
    if (auto refused = refuse_non_regular_target(path)) return fail(std::move(*refused));
  }
  if (options.target_check != nullptr) {
    if (auto placed = options.target_check->put_in_place(temp); !placed) return fail(std::move(placed.error()));
  } else if (const std::error_code renamed = rename_over(temp, path)) {
    return fail("rename failed: " + renamed.message());
  }
  if (options.durable) {
    // This failure skips fail(): the rename has already put the new file in place and the
    // temporary name is gone, so only the error is returned.
    if (auto ec = sync_folder_of(path)) return std::unexpected("directory sync failed: " + ec.message());
  }
  return {};
}

}  // namespace norvane::util
