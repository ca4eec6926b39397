// Template part of atomic_file.h.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/platform.h"
#include "util/regular_target.h"
#include "util/unique_fd.h"

namespace norvane::util {

template <class Fn>
std::expected<void, std::string> write_file_atomic_with(const std::string& path, AtomicWriteOptions options,
                                                        Fn&& fill) {
  if (options.regular_target_only) {
    if (auto refused = refuse_non_regular_target(path)) return std::unexpected(std::move(*refused));
  }
  const std::string temp = temporary_sibling(path);
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode));
  if (!fd) return std::unexpected(std::string("cannot create ") + temp + ": " + std::strerror(errno));
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(message));
  };
  if (auto filled = fill(fd.get()); !filled) return fail(filled.error());
  if (options.durable) {
    if (auto ec = durable_sync(fd.get())) return fail("sync failed: " + ec.message());
  }
  if (::close(fd.release()) != 0) return fail(std::string("close failed: ") + std::strerror(errno));
  if (options.regular_target_only) {
    if (auto refused = refuse_non_regular_target(path)) return fail(std::move(*refused));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return std::unexpected(std::string("rename failed: ") + std::strerror(saved));
  }
  if (options.durable) {
    if (auto ec = sync_parent_directory(path)) return std::unexpected("directory sync failed: " + ec.message());
  }
  return {};
}

}  // namespace norvane::util
