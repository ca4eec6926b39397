// Did-you-mean hints for a statement that begins with an unknown command word: the
// nearest of a fixed table of command names by edit distance, as "NAME — usage".
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace norvane::cli {

// The hint for `word` (as written; compared upper-cased), or nothing when no command is
// near enough: distance below 4 and at most half the command name's length.
std::optional<std::string> suggest_command(std::string_view word);

}  // namespace norvane::cli
