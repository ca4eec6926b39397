// The public header as the tests read it: its text, and each export it declares with the
// comment written right above the declaration (its contract).
#pragma once
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace norvane::testing {

struct DeclaredExport {
  std::string name;
  std::string comment;  // the text between "/*" and "*/" right above it; empty when none
};

inline std::string public_header_text() {
  std::string file = NORVANE_SOURCE_DIR;
  file += "/include/norvane_db.h";
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each declaration "NORVANE_API <return type> norvane_<name>(", in header order.
inline std::vector<DeclaredExport> declared_exports(const std::string& header) {
  std::vector<DeclaredExport> out;
  for (size_t at = header.find("NORVANE_API "); at != std::string::npos; at = header.find("NORVANE_API ", at + 1)) {
    const size_t paren = header.find('(', at);
    const size_t name = header.rfind("norvane_", paren);
    if (paren == std::string::npos || name == std::string::npos || name < at) continue;
    DeclaredExport declared;
    declared.name = header.substr(name, paren - name);
    while (!declared.name.empty() && declared.name.back() == ' ') declared.name.pop_back();
    size_t end = at;
    while (end > 0 && (header[end - 1] == ' ' || header[end - 1] == '\n')) --end;
    if (end >= 2 && header.compare(end - 2, 2, "*/") == 0) {
      const size_t open = header.rfind("/*", end - 2);
      if (open != std::string::npos) declared.comment = header.substr(open + 2, end - 2 - (open + 2));
    }
    out.push_back(std::move(declared));
  }
  return out;
}

}  // namespace norvane::testing
