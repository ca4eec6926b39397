// Whether a test program is built with a sanitizer, in the terms of both compilers the
// project builds with: GCC says so with __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang
// only through __has_feature. Tests that cannot run under a sanitizer, or that run a smaller
// trial there, ask NORVANE_ADDRESS_SANITIZER and NORVANE_THREAD_SANITIZER (defined as 1, or
// not at all).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define NORVANE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORVANE_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define NORVANE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NORVANE_THREAD_SANITIZER 1
#endif
#endif
