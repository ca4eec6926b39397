/* answer_fields.h: the few lines the example hosts use to read the library's JSON answers
   with nothing but the C library. The answers are compact JSON (no blanks), so a member
   reads as "name":value; these helpers find a member from a point in the answer and read
   a number or a simple text (no escapes) from it. A real host would use a JSON parser. */
#ifndef NORVANE_EXAMPLE_ANSWER_FIELDS_H
#define NORVANE_EXAMPLE_ANSWER_FIELDS_H
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
