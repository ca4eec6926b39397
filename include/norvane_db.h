/*
 * libnorvane_db: an embedded multi-model database.
 *
 * Every function is exported with C linkage. Strings in and out are NUL-terminated
 * UTF-8. Strings returned by the library are owned by the caller and released with
 * norvane_free_string; last-error texts and the version text stay owned by the library.
 * A handle must not be used by two threads at once; different handles may.
 */
#ifndef NORVANE_DB_H
#define NORVANE_DB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NORVANE_API __attribute__((visibility("default")))
#else
#define NORVANE_API
#endif

/* Opaque database handle. */
typedef struct NorvaneHandle NorvaneHandle;

#ifdef __cplusplus
}
#endif

#endif /* NORVANE_DB_H */
