// C strings at the boundary: strict string validation (a message), lenient conversion (text or nothing, within a 4 MiB window),
// and result strings handed to the caller (freed with norvane_free_string).
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::ffi {

inline constexpr size_t kMaxCStringBytes = 4'194'304;

// Success, or "string pointer is null" / "invalid UTF-8 in C string: {}". No length limit.
std::expected<void, std::string> validate_c_str(const char* text);
// The text when the pointer is non-NULL, its NUL lies within the window and it is valid
// UTF-8; nothing otherwise (a warning event says why).
std::optional<std::string> from_c_string(const char* text);
// A new heap C string owned by the caller; cut at the first NUL the text holds.
char* to_c_string(std::string_view text);
// Releases a string made by to_c_string (NULL is ignored).
void free_c_string(char* text);

}  // namespace norvane::ffi
