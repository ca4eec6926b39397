/*
 * Keeps each thread's last error as two strings: a short "code: message" text and a JSON
 * rendering. Paths are passed through redact_paths before either is built. Every setter overwrites
 * both slots together, and the getters return pointers into them, so a pointer lasts until the
 * same thread sets or clears again.
 */
#include "ffi/last_error.h"

#include <optional>
#include <string>

namespace norvane::ffi {
namespace {

struct ThreadErrorSlots {
  std::optional<std::string> text;
  std::optional<std::string> json;
};

thread_local ThreadErrorSlots slots;

}  // namespace

void clear_last_error() {
  slots.text.reset();
  slots.json.reset();
}

void set_last_error(const ErrorDetails& details) {
  ErrorDetails redacted = details;
  redacted.message = redact_paths(details.message);
  redacted.context = redact_paths(details.context);
  for (auto& s : redacted.suggestions) s = redact_paths(s);
  // A code or message holding a NUL would cut the C string short, so the text slot then gets the
  // plain word "error" while the JSON slot still carries the full details.
  const bool readable =
      redacted.code.find('\0') == std::string::npos && redacted.message.find('\0') == std::string::npos;
  slots.text = readable ? redacted.code + ": " + redacted.message : std::string("error");
  slots.json = error_details_json(redacted);
}

void set_last_error(const storage::DbError& error) { set_last_error(classify_error(error)); }

void set_last_error_message(std::string_view message) { (void)set_last_error_message_shown(message); }

std::string set_last_error_message_shown(std::string_view message) {
  std::string redacted = redact_paths(message);
  slots.text = redacted.find('\0') == std::string::npos ? redacted : std::string("(error)");
  slots.json = error_details_json(ErrorDetails::make(ErrorCategory::Ffi, 99, redacted, "", {}));
  return redacted;
}

const char* last_error_text() { return slots.text ? slots.text->c_str() : nullptr; }
const char* last_error_json() { return slots.json ? slots.json->c_str() : nullptr; }

}  // namespace norvane::ffi
