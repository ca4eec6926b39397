// String argument checks of the checked-handle exports (their handle is checked first, by
// `with_handle`): every string with the strict check (in argument order), then every
// string converted (in order).
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "ffi/c_strings.h"
#include "ffi/last_error.h"

namespace norvane::ffi {

struct CheckedArg {
  const char* name;      // as in "norvane_insert: invalid table pointer: {}"
  const char* value;
  const char* missing;   // the message when conversion fails; nullptr: no message
};

// The converted texts, or nothing when a check failed (its message already stored).
template <size_t N>
std::optional<std::array<std::string, N>> check_args(std::string_view export_name,
                                                     const std::array<CheckedArg, N>& args) {
  for (const auto& arg : args) {
    if (auto ok = validate_c_str(arg.value); !ok) {
      set_last_error_message(std::string(export_name) + ": invalid " + arg.name + " pointer: " + ok.error());
      return std::nullopt;
    }
  }
  std::array<std::string, N> texts;
  for (size_t i = 0; i < N; ++i) {
    auto text = from_c_string(args[i].value);
    if (!text) {
      if (args[i].missing != nullptr) set_last_error_message(args[i].missing);
      return std::nullopt;
    }
    texts[i] = std::move(*text);
  }
  return texts;
}

}  // namespace norvane::ffi
