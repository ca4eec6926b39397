// The public header and the shared library must offer exactly the same functions.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "ffi/public_header.h"

namespace {

// The names of every export the header declares. A set drops a name declared twice, so the
// comparison below ignores both order and repeats.
std::set<std::string> header_declarations() {
  std::set<std::string> names;
  for (const auto& declared : norvane::testing::declared_exports(norvane::testing::public_header_text())) {
    names.insert(declared.name);
  }
  return names;
}

std::set<std::string> library_exports() {
  std::string cmd = "nm -D --defined-only ";
  cmd += NORVANE_SHARED_LIBRARY_PATH;
  std::set<std::string> names;
  // A failed popen gives an empty set, which the equality below then reports as a mismatch.
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) continue;
    // Code, weak, data, BSS and read-only symbols count as exports; a line without three fields is
    // skipped.
    if (type == "T" || type == "W" || type == "D" || type == "B" || type == "R") names.insert(name);
  }
  ::pclose(pipe);
  return names;
}

TEST(ExportedSymbols, HeaderAndLibraryAgree) {
  const auto declared = header_declarations();
  const auto exported = library_exports();
  ASSERT_FALSE(declared.empty());
  EXPECT_EQ(declared, exported);
  // rfind at position 0 is a prefix test: each export must begin with norvane_.
  for (const auto& name : exported) EXPECT_EQ(name.rfind("norvane_", 0), 0u) << name;
}

}  // namespace
