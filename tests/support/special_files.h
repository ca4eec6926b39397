// Files that are not regular files, made in a test's scratch folder: what the library must
// neither replace (backup and snapshot targets) nor block on. A private character device
// carries the numbers of /dev/full, so a write that reached it would fail rather than land
// anywhere; it is made only where the process may create device nodes.
#pragma once
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace norvane::testing {

enum class SpecialKind { Fifo, Socket, Directory, CharDevice, LinkToFifo, LinkToDirectory, LinkToCharDevice };

// Every kind, in declaration order.
std::vector<SpecialKind> all_special_kinds();
// A short name for test messages ("fifo", "link-to-char-device").
std::string special_kind_name(SpecialKind kind);
// How the library names it after the path: "is a FIFO", "is a symbolic link to a
// character device".
std::string special_kind_phrase(SpecialKind kind);

// Makes `kind` at `path` (a link's own target is made beside it, at `path` + ".target").
// The error says why it could not be made; a device node without the right to make one is
// the only expected failure.
std::expected<void, std::string> make_special_file(SpecialKind kind, const std::string& path);

// What lstat shows of a path, to check that a special file was left as it was.
struct FileIdentity {
  mode_t type = 0;
  dev_t rdev = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identity_of(const std::string& path);

}  // namespace norvane::testing
