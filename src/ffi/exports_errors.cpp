// Exports that need no handle: last-error readers, strings, version, watchdog.
#include "norvane_db.h"

#include "ffi/c_strings.h"
#include "ffi/db_handle.h"
#include "ffi/export_guard.h"
#include "ffi/last_error.h"
#include "ffi/watchdog.h"

using namespace norvane::ffi;

extern "C" {

NORVANE_API const char* norvane_last_error(void) { return last_error_text(); }
NORVANE_API const char* norvane_last_error_json(void) { return last_error_json(); }
NORVANE_API const char* norvane_get_error_details(void) { return last_error_json(); }

NORVANE_API const char* norvane_last_error_ex(NorvaneHandle* handle) {
  // Uses silent_handle_rule(false), so a bad handle answers nullptr and leaves the last error
  // exactly as it was. A good handle answers with its own stored error rather than the last error.
  return with_handle<const char*>(handle, silent_handle_rule(false), nullptr, [&](DbHandle& h) -> const char* {
    // The error is copied while holding last_error_mutex, and that lock is released before
    // last_error_text_mutex is taken, so this function never holds both mutexes at once.
    std::optional<std::string> text;
    {
      std::lock_guard lock(h.last_error_mutex);
      text = h.last_error;
    }
    if (!text) return nullptr;
    std::lock_guard lock(h.last_error_text_mutex);
    // Text with an embedded NUL would be cut short by c_str(), so in that case the generic "error"
    // is stored instead.
    h.last_error_text = text->find('\0') == std::string::npos ? *text : std::string("error");
    // The pointer refers to the handle's stored string, which the next call on this handle
    // replaces.
    return h.last_error_text->c_str();
  });
}

NORVANE_API void norvane_free_string(char* text) { free_c_string(text); }

NORVANE_API const char* norvane_version(void) {
  // The string has static storage, so it outlives every call and is never handed to
  // norvane_free_string.
  static constexpr char kVersion[] = NORVANE_VERSION_STRING;
  return kVersion;
}

NORVANE_API char* norvane_watchdog(const char* path) {
  return guarded<char*>(nullptr, [&] { return to_c_string(watchdog_report(path)); });
}

}  // extern "C"
