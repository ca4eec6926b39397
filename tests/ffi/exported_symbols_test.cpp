// The public header and the shared library must offer exactly the same functions.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

std::set<std::string> header_declarations() {
  std::ifstream in(std::string(NORVANE_SOURCE_DIR) + "/include/norvane_db.h");
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  std::set<std::string> names;
  const std::regex decl(R"(NORVANE_API[^;(]*\b(norvane_[a-z_0-9]+)\s*\()");
  for (auto it = std::sregex_iterator(s.begin(), s.end(), decl); it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1]);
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
