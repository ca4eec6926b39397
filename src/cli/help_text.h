// The answer of HELP: the command overview drawn as a box, the same text in every mode.
#pragma once
#include <string>

namespace norvane::cli {

std::string help_text();

}  // namespace norvane::cli
