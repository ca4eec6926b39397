// Runs an export's body so that no exception can leave it: a failure that escapes the
// body is stored as the last error and the export answers its failure value.
#pragma once
#include <exception>
#include <utility>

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

}  // namespace norvane::ffi
