// Runs an export's body so that no exception can leave it: a failure that escapes the
// body is stored as the last error and the export answers its failure value.
//
// The overloads that take the handle also hold the handle's call mutex for the whole body:
// a handle shared by threads serves one call at a time. This is the one place the mutex
// is taken; every export that takes a handle (norvane_close aside) goes through here.
#pragma once
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#include "ffi/db_handle.h"
#include "ffi/last_error.h"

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

namespace detail {

// The call lock of a handle that passes the handle check (not null, aligned); nothing
// for one that does not, whose body then reports it.
inline std::unique_lock<std::mutex> lock_handle(NorvaneHandle* handle) {
  if (handle == nullptr || reinterpret_cast<std::uintptr_t>(handle) % 8 != 0) return {};
  return std::unique_lock<std::mutex>(from_c_handle(handle)->call_mutex);
}

}  // namespace detail

template <class Result, class Body>
Result guarded(NorvaneHandle* handle, Result failure_value, Body&& body) noexcept {
  std::unique_lock<std::mutex> lock;
  try {
    lock = detail::lock_handle(handle);
  } catch (...) {
    return failure_value;  // the mutex could not be taken (system error)
  }
  return guarded(failure_value, std::forward<Body>(body));
}

template <class Body>
void guarded_void(NorvaneHandle* handle, Body&& body) noexcept {
  std::unique_lock<std::mutex> lock;
  try {
    lock = detail::lock_handle(handle);
  } catch (...) {
    return;
  }
  guarded_void(std::forward<Body>(body));
}

}  // namespace norvane::ffi
