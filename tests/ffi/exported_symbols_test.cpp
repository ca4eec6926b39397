// The public header and the shared library must offer exactly the same functions.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

namespace {

std::set<std::string> header_declarations() {
  std::ifstream in(std::string(NORVANE_SOURCE_DIR) + "/include/norvane_db.h");
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  // Each declaration: "NORVANE_API <return type> norvane_<name>(".
  std::set<std::string> names;
  for (size_t at = s.find("NORVANE_API "); at != std::string::npos; at = s.find("NORVANE_API ", at + 1)) {
    const size_t paren = s.find('(', at);
    const size_t name = s.rfind("norvane_", paren);
    if (paren == std::string::npos || name == std::string::npos || name < at) continue;
    std::string identifier = s.substr(name, paren - name);
    while (!identifier.empty() && identifier.back() == ' ') identifier.pop_back();
    names.insert(identifier);
  }
  return names;
}

std::set<std::string> library_exports() {
  const std::string cmd = std::string("nm -D --defined-only ") + NORVANE_SHARED_LIBRARY_PATH;
  std::set<std::string> names;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (!(fields >> address >> type >> name)) continue;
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
  for (const auto& name : exported) EXPECT_EQ(name.rfind("norvane_", 0), 0u) << name;
}

}  // namespace
