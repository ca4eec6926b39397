/*
 * Decides whether a name can serve as one file name, and turns a refusal into an error text that
 * names the kind of object.
 */
#include "util/store_name.h"

namespace norvane::util {

bool is_safe_store_name(std::string_view name) {
  if (name == "." || name == "..") return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // The byte is read unsigned, so UTF-8 bytes 0x80 and above pass; only C0 controls, DEL and
    // both path separators are refused.
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::expected<void, std::string> check_store_name(std::string_view name, std::string_view what) {
  if (is_safe_store_name(name)) return {};
  return std::unexpected("Invalid " + std::string(what) + " name '" + std::string(name) +
                         "': names may not contain '/', '\\' or control characters, nor be '.' or '..'");
}

}  // namespace norvane::util
