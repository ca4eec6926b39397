/*
 * Makes test files that are not regular files (a FIFO, a socket, a folder, a character device, and
 * symbolic links to three of those) and returns each failure as a message naming the call, the
 * path and the system error. Short names and phrases for each kind are there for test names and
 * messages. identity_of reads a path's type, device number and inode without following links, so
 * tests can compare what stands at a path.
 */
#include "support/special_files.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norvane::testing {
namespace {

// Reads errno when called, so it has to come right after the failing call, before anything else
// can change errno.
std::unexpected<std::string> failure(const std::string& what, const std::string& path) {
  return std::unexpected(what + " " + path + ": " + std::strerror(errno));
}

std::expected<void, std::string> make_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path also has to hold the terminating null copied below, so a path as long as sun_path is
  // refused.
  if (path.size() >= sizeof address.sun_path) return std::unexpected("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return failure("socket for", path);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // close may change errno, so the error from bind is saved and put back for failure to report.
  const int saved = errno;
  ::close(fd);  // the socket file stays behind, with nobody listening
  errno = saved;
  if (bound != 0) return failure("bind", path);
  return {};
}

}  // namespace

// The seven kinds, for tests that run once per kind.
std::vector<SpecialKind> all_special_kinds() {
  return {SpecialKind::Fifo,       SpecialKind::Socket,          SpecialKind::Directory,       SpecialKind::CharDevice,
          SpecialKind::LinkToFifo, SpecialKind::LinkToDirectory, SpecialKind::LinkToCharDevice};
}

std::string special_kind_name(SpecialKind kind) {
  switch (kind) {
    case SpecialKind::Fifo: return "fifo";
    case SpecialKind::Socket: return "socket";
    case SpecialKind::Directory: return "directory";
    case SpecialKind::CharDevice: return "char-device";
    case SpecialKind::LinkToFifo: return "link-to-fifo";
    case SpecialKind::LinkToDirectory: return "link-to-directory";
    case SpecialKind::LinkToCharDevice: return "link-to-char-device";
  }
  return "?";
}

std::string special_kind_phrase(SpecialKind kind) {
  switch (kind) {
    case SpecialKind::Fifo: return "is a FIFO";
    case SpecialKind::Socket: return "is a socket";
    case SpecialKind::Directory: return "is a directory";
    case SpecialKind::CharDevice: return "is a character device";
    case SpecialKind::LinkToFifo: return "is a symbolic link to a FIFO";
    case SpecialKind::LinkToDirectory: return "is a symbolic link to a directory";
    case SpecialKind::LinkToCharDevice: return "is a symbolic link to a character device";
  }
  return "?";
}

std::expected<void, std::string> make_special_file(SpecialKind kind, const std::string& path) {
  switch (kind) {
    case SpecialKind::Fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) return failure("mkfifo", path);
      return {};
    case SpecialKind::Socket:
      return make_socket(path);
    case SpecialKind::Directory:
      if (::mkdir(path.c_str(), 0700) != 0) return failure("mkdir", path);
      return {};
    case SpecialKind::CharDevice:
      // Making a character device node fails without the privileges for it, and the error comes
      // back as a message.
      if (::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 7)) != 0) return failure("mknod", path);
      return {};
    case SpecialKind::LinkToFifo:
    case SpecialKind::LinkToDirectory:
    case SpecialKind::LinkToCharDevice: {
      const SpecialKind target_kind = kind == SpecialKind::LinkToFifo        ? SpecialKind::Fifo
                                      : kind == SpecialKind::LinkToDirectory ? SpecialKind::Directory
                                                                             : SpecialKind::CharDevice;
      // The target sits next to the link under path + ".target": link-to-fifo at /t/x makes the
      // FIFO /t/x.target and then the link /t/x to it. A failure making the target returns before
      // any link is made.
      const std::string target = path + ".target";
      if (auto made = make_special_file(target_kind, target); !made) return made;
      // If symlink fails, the target made above stays behind.
      if (::symlink(target.c_str(), path.c_str()) != 0) return failure("symlink", path);
      return {};
    }
  }
  return std::unexpected(std::string("unknown kind"));
}

FileIdentity identity_of(const std::string& path) {
  struct stat st {};
  // lstat reads the link itself, not what it points to; a path that cannot be read gives a default
  // FileIdentity.
  if (::lstat(path.c_str(), &st) != 0) return {};
  // Only the type bits of the mode are kept, so a change of permissions leaves the identity the
  // same.
  return FileIdentity{static_cast<mode_t>(st.st_mode & S_IFMT), st.st_rdev, st.st_ino};
}

}  // namespace norvane::testing
