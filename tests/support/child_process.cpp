/*
 * Runs setup and then body in a forked child, which writes body's text into a pipe. The child
 * exits 0 on success, 2 when setup fails, and 3 when a single write does not take the whole text.
 * The parent reads to end of file, waits, and returns the text only on exit status 0.
 */
#include "support/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

namespace norvane::testing {

std::string text_from_child(const std::function<bool()>& setup, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (!setup()) ::_exit(2);
    const std::string text = body();
    const bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(fds[1]);
  std::string seen;
  char buf[512];
  // End of file comes once the child exits, and only because the parent closed its own write end
  // first.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + std::to_string(status);
  return seen;
}

// setgid comes before setuid because a process that has given up root can no longer change its
// group.
bool drop_root_rights() { return ::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0); }

}  // namespace norvane::testing
