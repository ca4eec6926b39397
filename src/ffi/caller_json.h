// JSON handed in by a host (documents, properties, metadata, options, parameters). Nesting
// deeper than kMaxCallerJsonDepth levels is refused before parsing with "nesting deeper
// than 512 levels", so no copy or walk of the parsed value recurses deeply. Records
// already stored are read without this cap.
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "util/json_reader.h"

namespace norvane::ffi {

inline constexpr size_t kMaxCallerJsonDepth = 512;

inline std::expected<nlohmann::json, std::string> parse_caller_json(std::string_view text) {
  return util::parse_json(text, {.max_depth = kMaxCallerJsonDepth});
}

}  // namespace norvane::ffi
