// What the exports outside the checked-handle family share (the model-store exports, and
// the lifecycle, record and maintenance exports that check their own arguments): text
// arguments that name their own missing-message, store names, and JSON arrays of rendered
// items. (Their handles are checked by `with_handle`.)
#pragma once
#include <optional>
#include <string>

#include "ffi/c_strings.h"
#include "ffi/db_handle.h"
#include "ffi/last_error.h"
#include "util/store_name.h"

namespace norvane::ffi {

// The text, or nothing after storing `missing_message`.
inline std::optional<std::string> require_text(const char* text, const char* missing_message) {
  auto converted = from_c_string(text);
  if (!converted) set_last_error_message(missing_message);
  return converted;
}

// A text argument where missing and empty both mean "none".
inline std::optional<std::string> optional_nonempty_text(const char* text) {
  auto converted = from_c_string(text);
  if (converted && converted->empty()) return std::nullopt;
  return converted;
}

// Names that become file names must stay inside the store's directory: true (after
// storing the refusal) for a name that could leave it.
inline bool refuse_unsafe_store_name(const std::string& name, std::string_view what) {
  if (auto ok = util::check_store_name(name, what); !ok) {
    set_last_error_message(ok.error());
    return true;
  }
  return false;
}

// "[" item "," item ... "]" with each item appended by `render`.
template <class Range, class Render>
std::string json_array_of(const Range& items, Render&& render) {
  std::string out;
  out.reserve(128);
  out.push_back('[');
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.push_back(',');
    first = false;
    render(out, item);
  }
  out.push_back(']');
  return out;
}

}  // namespace norvane::ffi
