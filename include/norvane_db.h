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

/* ---- Errors and strings ------------------------------------------------ */

/* The calling thread's last error as "CODE: message" (or a plain message), or NULL. */
NORVANE_API const char* norvane_last_error(void);
/* The calling thread's last error as a JSON record
   {"code","message","context","suggestions","doc_link"}, or NULL. */
NORVANE_API const char* norvane_last_error_json(void);
/* Same pointer as norvane_last_error_json. */
NORVANE_API const char* norvane_get_error_details(void);
/* Releases a string returned by the library (NULL is ignored). */
NORVANE_API void norvane_free_string(char* text);
/* The library version, a static text. */
NORVANE_API const char* norvane_version(void);

/* ---- Maintenance without a handle --------------------------------------- */

/* A JSON report on a database file, read without opening it. Never NULL. */
NORVANE_API char* norvane_watchdog(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* NORVANE_DB_H */
