#include "util/json_members.h"

#include "util/json_canonical.h"

namespace norvane::util {
namespace {

// The end of the string literal whose opening quote is at text[pos] (past the closing
// quote); `escaped` tells whether it held an escape.
size_t string_end(std::string_view text, size_t pos, bool& escaped) {
  escaped = false;
  for (size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      escaped = true;
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The end of the value that begins at text[pos]; the text is known to be well formed.
size_t value_end(std::string_view text, size_t pos) {
  bool escaped = false;
  if (text[pos] == '"') return string_end(text, pos, escaped);
  if (text[pos] != '[' && text[pos] != '{') {
    while (pos < text.size() && text[pos] != ',' && text[pos] != '}' && text[pos] != ']') ++pos;
    return pos;
  }
  size_t depth = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"') {
      pos = string_end(text, pos, escaped);
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && --depth == 0) return pos + 1;
    ++pos;
  }
  return pos;
}

}  // namespace

bool object_members(std::string_view text, std::vector<MemberText>& members) {
  members.clear();
  if (text.size() < 2 || text.front() != '{' || !is_canonical_json(text)) return false;
  size_t pos = 1;
  while (text[pos] != '}') {
    bool escaped = false;
    const size_t key_end = string_end(text, pos, escaped);
    if (escaped) return false;
    const std::string_view key = text.substr(pos + 1, key_end - pos - 2);
    pos = key_end + 1;  // past the colon
    const size_t end = value_end(text, pos);
    members.push_back({key, text.substr(pos, end - pos)});
    pos = end;
    if (text[pos] == ',') ++pos;
  }
  return true;
}

bool same_keys(const std::vector<MemberText>& members, const std::vector<std::string>& keys) {
  if (members.size() != keys.size()) return false;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (members[i].key != keys[i]) return false;
  }
  return true;
}

void copy_keys(const std::vector<MemberText>& members, std::vector<std::string>& keys) {
  keys.resize(members.size());
  for (size_t i = 0; i < members.size(); ++i) keys[i].assign(members[i].key);
}

}  // namespace norvane::util
