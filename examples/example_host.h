/* example_host.h: what the example hosts (graph.c, vectors.c, timeseries.c, topics.c)
   share: opening their database in the folder named on the command line, and the few lines
   that read the library's JSON answers with nothing but the C library. The answers are
   compact JSON (no blanks), so a member reads as "name":value; the readers find a member
   from a point in the answer and read a number or a simple text (no escapes) from it. A real
   host would use a JSON parser. Include it before any other header: it asks for mkdtemp. */
#ifndef NORVANE_EXAMPLE_HOST_H
#define NORVANE_EXAMPLE_HOST_H
#ifndef _POSIX_C_SOURCE
#define _POSIX_C_SOURCE 200809L
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "norvane_db.h"

/* Opens (or creates) the database `name` in the folder given as the first argument, or in
   a new temporary folder without one; NULL after saying why on stderr. */
static inline NorvaneHandle* open_example_database(int argc, char** argv, const char* name) {
  static char temporary[] = "/tmp/norvane-example-XXXXXX";
  char path[4096];
  const char* dir = argc > 1 ? argv[1] : mkdtemp(temporary);
  if (dir == NULL) {
    perror("mkdtemp");
    return NULL;
  }
  snprintf(path, sizeof path, "%s/%s", dir, name);
  NorvaneHandle* db = norvane_open(path);
  if (db == NULL) fprintf(stderr, "open failed: %s\n", norvane_last_error());
  return db;
}

/* The value of the first member `name` at or after `from`, or NULL. */
static inline const char* answer_member(const char* from, const char* name) {
  char pattern[64];
  const char* at;
  if (from == NULL) return NULL;
  snprintf(pattern, sizeof pattern, "\"%s\":", name);
  at = strstr(from, pattern);
  return at == NULL ? NULL : at + strlen(pattern);
}

/* The number at `value` (0 when there is none). */
static inline double answer_number(const char* value) { return value == NULL ? 0 : strtod(value, NULL); }

/* Copies the text at `value` (a JSON string without escapes) into `out`; "" when there is
   none. */
static inline void answer_text(const char* value, char* out, size_t size) {
  size_t n = 0;
  out[0] = '\0';
  if (value == NULL || *value != '"' || size == 0) return;
  ++value;
  while (value[n] != '\0' && value[n] != '"' && n + 1 < size) {
    out[n] = value[n];
    ++n;
  }
  out[n] = '\0';
}

/* How many times the member `name` occurs in the answer (for example, the items of a list). */
static inline int answer_count(const char* answer, const char* name) {
  int count = 0;
  for (const char* at = answer_member(answer, name); at != NULL; at = answer_member(at, name)) ++count;
  return count;
}

#endif
