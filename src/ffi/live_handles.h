// The set of handle addresses this library handed out and has not closed yet, shared by
// the whole process. A handle is checked against it before anything behind the pointer is
// read, so a misaligned, made-up or closed handle is answered as an error instead of
// being followed. Checks take no lock and never read the memory a handle points to.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

namespace norvane::ffi {

// Adds a handle that was just made. False only when memory for the set cannot be had.
bool register_live_handle(const void* handle) noexcept;
// Removes a handle; true when it was in the set (exactly one caller wins for one handle).
bool release_live_handle(const void* handle) noexcept;
// Whether the address is an open handle.
bool is_live_handle(const void* handle) noexcept;

// Success, or "handle is null", the alignment message, or "handle is not open: ...".
std::expected<void, std::string> check_handle(const void* handle);

}  // namespace norvane::ffi
