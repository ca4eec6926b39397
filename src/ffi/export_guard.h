// Runs an export's body so that no exception can leave it: a failure that escapes the
// body is stored as the last error and the export answers its failure value.
//
// Every export that takes a handle (norvane_close aside) runs through `with_handle`: the
// handle is checked (NULL, misaligned, not an open handle of this library) before anything
// behind it is read, a bad one is answered by the export's own rule, and the body then
// runs with the handle's call mutex held, so a handle shared by threads serves one call at
// a time. This is the one place the mutex is taken.
#pragma once
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "ffi/db_handle.h"
#include "ffi/last_error.h"
#include "ffi/live_handles.h"

namespace norvane::ffi {

template <class Result, class Body>
Result guarded(Result failure_value, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    try {
      set_last_error_message(std::string("internal error: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      set_last_error_message("internal error");
    } catch (...) {
    }
  }
  return failure_value;
}

template <class Body>
void guarded_void(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
  }
}

// How an export answers a handle that fails the check: as it answers NULL.
struct HandleRule {
  enum class Answer {
    Checked,      // "{export}: invalid handle: {why}"
    NullMessage,  // its fixed null-handle message, whatever the fault
    Silent,       // the failure value only
  };
  Answer answer;
  const char* text;        // Checked: the export's name; NullMessage: the message
  bool clears_last_error;  // the last error is cleared before the handle is looked at
};

constexpr HandleRule checked_handle_rule(const char* export_name) {
  return {HandleRule::Answer::Checked, export_name, true};
}
constexpr HandleRule null_handle_rule(const char* message, bool clears_last_error = true) {
  return {HandleRule::Answer::NullMessage, message, clears_last_error};
}
constexpr HandleRule silent_handle_rule(bool clears_last_error = true) {
  return {HandleRule::Answer::Silent, nullptr, clears_last_error};
}
// The plain "null handle" convention most exports follow.
inline constexpr HandleRule kNullHandleRule = null_handle_rule("null handle");

namespace detail {

// The checked live handle, or nullptr after answering the fault as `rule` says.
inline DbHandle* admit_handle(NorvaneHandle* handle, const HandleRule& rule) {
  if (rule.clears_last_error) clear_last_error();
  auto ok = check_handle(handle);
  if (ok) return from_c_handle(handle);
  switch (rule.answer) {
    case HandleRule::Answer::Checked:
      set_last_error_message(std::string(rule.text) + ": invalid handle: " + ok.error());
      break;
    case HandleRule::Answer::NullMessage:
      set_last_error_message(rule.text);
      break;
    case HandleRule::Answer::Silent:
      break;
  }
  return nullptr;
}

}  // namespace detail

template <class Result, class Body>
Result with_handle(NorvaneHandle* handle, const HandleRule& rule, Result failure_value, Body&& body) noexcept {
  return guarded(failure_value, [&]() -> Result {
    DbHandle* h = detail::admit_handle(handle, rule);
    if (h == nullptr) return failure_value;
    std::lock_guard lock(h->call_mutex);
    return std::forward<Body>(body)(*h);
  });
}

template <class Body>
void with_handle_void(NorvaneHandle* handle, const HandleRule& rule, Body&& body) noexcept {
  guarded_void([&] {
    DbHandle* h = detail::admit_handle(handle, rule);
    if (h == nullptr) return;
    std::lock_guard lock(h->call_mutex);
    std::forward<Body>(body)(*h);
  });
}

}  // namespace norvane::ffi
