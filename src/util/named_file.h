// How error texts name a file: by its role, then its path in single quotes ("the log
// '/data/app.nvx.wal'"), so that a text still says which file it means once the C
// interface has replaced the path by "<path>".
#pragma once
#include <string>
#include <string_view>

namespace norvane::util {

inline std::string named_file(std::string_view role, std::string_view path) {
  std::string out;
  out.reserve(role.size() + path.size() + 3);
  out.append(role).append(" '").append(path).append("'");
  return out;
}

}  // namespace norvane::util
