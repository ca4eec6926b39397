// Case-insensitive text tests on full Unicode lower-casing, with an allocation-free path
// for ASCII text (the common case when rows are filtered or joined one by one).
#pragma once
#include <string_view>

namespace norvane::util {

// to_lower_full(a) == to_lower_full(b).
bool equal_ignoring_case(std::string_view a, std::string_view b);

// Equal when only ASCII letters are folded (A-Z as a-z); every other byte must match.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// to_lower_full(haystack) contains to_lower_full(needle); an empty needle is in every text.
bool contains_ignoring_case(std::string_view haystack, std::string_view needle);

}  // namespace norvane::util
