// Hash for maps and sets keyed by std::string that are looked up by std::string_view
// without building a key (use with std::equal_to<>).
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace norvane::util {

// Deliberately not noexcept: that keeps the hash codes cached in the nodes, so lookups
// and rehashes do not rehash every key.
struct TransparentStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <class Value>
using StringMap = std::unordered_map<std::string, Value, TransparentStringHash, std::equal_to<>>;
using StringSet = std::unordered_set<std::string, TransparentStringHash, std::equal_to<>>;

}  // namespace norvane::util
