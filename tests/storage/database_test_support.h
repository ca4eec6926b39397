// Shared by the database tests: a temporary directory that is removed with its contents,
// and small file helpers.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "storage/database/catalogue.h"
#include "support/temp_dir.h"

namespace norvane::storage::testing {

using norvane::testing::TempDir;

// The table's id counter (0 when it has none): the next insert takes the number after it.
inline uint64_t id_counter(const Catalogue& catalogue, std::string_view table) {
  auto it = catalogue.auto_ids.find(table);
  return it == catalogue.auto_ids.end() ? 0 : it->second;
}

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

// Every file of a folder by name, with its bytes: what a refused open must leave as it was
// (no file changed, made or removed).
inline std::map<std::string, std::string> folder_files(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    out[entry.path().filename().string()] = entry.is_regular_file() ? read_file(entry.path().string()) : "(not a file)";
  }
  return out;
}

// The files that differ between two of those, each with its lengths in both ("-" where it
// is missing): a failure names them without printing their bytes.
inline std::string differing_files(const std::map<std::string, std::string>& before,
                                   const std::map<std::string, std::string>& after) {
  std::string out;
  auto length = [](const std::map<std::string, std::string>& files, const std::string& name) {
    const auto it = files.find(name);
    return it == files.end() ? std::string("-") : std::to_string(it->second.size());
  };
  std::map<std::string, bool> names;
  for (const auto& [name, bytes] : before) names[name] = true;
  for (const auto& [name, bytes] : after) names[name] = true;
  for (const auto& [name, unused] : names) {
    const auto a = before.find(name);
    const auto b = after.find(name);
    if (a != before.end() && b != after.end() && a->second == b->second) continue;
    out += (out.empty() ? "" : ", ") + name + " (" + length(before, name) + " -> " + length(after, name) + " bytes)";
  }
  return out;
}

}  // namespace norvane::storage::testing

#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <functional>
#include <optional>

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

// Runs `writer` in a child process, handing it the write end of a report pipe; once the
// child has reported `kill_after` acknowledged calls (lines "E") it is killed with SIGKILL.
// Returns everything it reported, or nothing (with a test failure) when the writer ended
// on an error of its own.
inline std::optional<std::string> run_writer_until_killed(uint64_t kill_after,
                                                          const std::function<void(int report_fd)>& writer) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    writer(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string reported;
  uint64_t acknowledged = 0;
  bool killed = false;
  char buffer[4096];
  for (;;) {
    if (!killed && acknowledged >= kill_after) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) acknowledged += buffer[i] == 'E';
    reported.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))) {
    ADD_FAILURE() << "writer failed with " << WEXITSTATUS(status);
    return std::nullopt;
  }
  return reported;
}

}  // namespace norvane::storage::testing
