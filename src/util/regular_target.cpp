#include "util/regular_target.h"

#include <sys/stat.h>

namespace norvane::util {
namespace {

// "a FIFO" and the like; nullptr for a regular file.
const char* kind_of(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

std::optional<std::string> refuse_non_regular_target(const std::string& path) {
  struct stat st {};
  // Nothing there (or nothing this process can see): the writer's own steps report why a
  // file cannot be made.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    // The rename would replace the link, not what it names; but whoever named the link
    // meant what it leads to.
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) return std::nullopt;  // leads nowhere
    if (const char* kind = kind_of(target.st_mode)) {
      return path + " is a symbolic link to " + kind + ", not a regular file";
    }
    return std::nullopt;
  }
  if (const char* kind = kind_of(st.st_mode)) return path + " is " + kind + ", not a regular file";
  return std::nullopt;
}

}  // namespace norvane::util
