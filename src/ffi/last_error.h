// The calling thread's last error: a text slot and a JSON slot, cleared and filled
// together. Pointers handed out stay valid until the thread's next clear or set.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "ffi/error_details.h"

namespace norvane::ffi {

void clear_last_error();
void set_last_error(const ErrorDetails& details);
void set_last_error(const storage::DbError& error);  // classify_error, then set
void set_last_error_message(std::string_view message);
// As set_last_error_message, and returns the message as the last error now holds it (paths
// hidden), for an answer that repeats the failure's text.
std::string set_last_error_message_shown(std::string_view message);

// 0 for success; -1 after storing the engine's error as the last error.
inline int32_t status_of(const storage::DbResult<void>& result) {
  if (result) return 0;
  set_last_error(result.error());
  return -1;
}

// NULL when the slot is empty.
const char* last_error_text();
const char* last_error_json();

}  // namespace norvane::ffi
