// Names that become file names (vector indexes, series, topics): refused when they hold
// "/", "\", a control character, or are "." or "..", so no name can reach outside the
// store's directory.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace norvane::util {

// Nothing when `name` is safe as part of a file name, else an error text naming `what`
// ("Invalid vector index name '{}': ...").
std::expected<void, std::string> check_store_name(std::string_view name, std::string_view what);
bool is_safe_store_name(std::string_view name);

}  // namespace norvane::util
