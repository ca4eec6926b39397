// Shared by the database tests: a temporary directory that is removed with its contents,
// and small file helpers.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace norvane::storage::testing {

using norvane::testing::TempDir;

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline uint64_t file_size(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace norvane::storage::testing

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace norvane::storage::testing {

// Ends the calling (child) process at once, as a crash would: no destructor runs, so
// nothing is synced or closed cleanly.
[[noreturn]] inline void crash_now(int code = 0) { ::_exit(code); }

// Runs `body` in a child process; the body ends it with crash_now() while its database is
// still open. Returns the child's exit code.
inline int run_as_crashing_process(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace norvane::storage::testing
