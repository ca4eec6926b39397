/*
 * Reads the kernel's count of voluntary context switches: the caller's from getrusage, another
 * thread's from the matching line of its /proc status file.
 */
#include "support/thread_sleeps.h"

#include <sys/resource.h>

#include <fstream>
#include <string>

namespace norvane::testing {

uint64_t times_slept() {
  struct rusage usage {};
  // A failed call reads as no sleeps.
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return static_cast<uint64_t>(usage.ru_nvcsw);
}

std::optional<uint64_t> times_slept(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
  }
  return std::nullopt;
}

}  // namespace norvane::testing
