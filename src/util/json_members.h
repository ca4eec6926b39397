// The top-level members of a stored object text without building the object: each key
// and the text of its value, for readers that only copy or show the values. Only texts
// in the library writer's own compact form are read this way (see is_canonical_json), so
// a key's bytes are its name unless it holds an escape, which the caller is told about.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace norvane::util {

struct MemberText {
  std::string_view key;    // the bytes between the key's quotes
  std::string_view value;  // the value's whole text, quotes and brackets included
};

// True, with `members` in text order (which is key order), when `text` is an object in
// the writer's compact form and no key holds an escape; false otherwise.
bool object_members(std::string_view text, std::vector<MemberText>& members);

// Whether `members` have exactly the keys `keys`, in that order; and `keys` made so. For
// readers that work out a layout once per key list and keep it while the lists repeat.
bool same_keys(const std::vector<MemberText>& members, const std::vector<std::string>& keys);
void copy_keys(const std::vector<MemberText>& members, std::vector<std::string>& keys);

}  // namespace norvane::util
