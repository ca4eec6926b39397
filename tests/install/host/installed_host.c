/* A host built against the library, installed or taken in from its sources: it includes
   <norvane_db.h> alone and links -lnorvane_db as any C program would, then checks a round
   trip, a coded error and that the version macros of the header it was built with (the
   numbers, the text and the integer version) name the version of the library it runs with.
   Usage: installed_host <directory> */
#include <norvane_db.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

static void expect_text(const char* what, char* text, const char* expected) {
  if (text == NULL || strcmp(text, expected) != 0) {
    fprintf(stderr, "%s: got %s, expected %s\n", what, text ? text : "(null)", expected);
    ++failures;
  }
  norvane_free_string(text);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: installed_host <directory>\n");
    return 2;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/installed.nvx", argv[1]);
  NorvaneHandle* db = norvane_open(path);
  if (db == NULL) {
    fprintf(stderr, "open failed: %s\n", norvane_last_error());
    return 1;
  }
  expect_text("insert", norvane_insert(db, "notes", "{\"text\":\"hello\"}"), "notes_1");
  expect_text("get", norvane_get(db, "notes", "notes_1"), "{\"_id\":\"notes_1\",\"text\":\"hello\"}");
  norvane_close(db);

  snprintf(path, sizeof path, "%s/missing/folder/x.nvx", argv[1]);
  if (norvane_open(path) != NULL || norvane_last_error() == NULL ||
      strncmp(norvane_last_error(), "NVX-IO-001", 10) != 0) {
    fprintf(stderr, "missing folder: %s\n", norvane_last_error() ? norvane_last_error() : "(no error)");
    ++failures;
  }
  /* The integer version orders versions in #if, as the three numbers do. */
#if !defined(NORVANE_VERSION_NUMBER) || NORVANE_VERSION_NUMBER != \
    NORVANE_VERSION_MAJOR * 1000000 + NORVANE_VERSION_MINOR * 1000 + NORVANE_VERSION_PATCH
#error "norvane_db.h gives no integer version of its three numbers"
#endif
  char numbers[64];
  snprintf(numbers, sizeof numbers, "%d.%d.%d", NORVANE_VERSION_MAJOR, NORVANE_VERSION_MINOR,
           NORVANE_VERSION_PATCH);
  int major = -1, minor = -1, patch = -1;
  const int read = sscanf(norvane_version(), "%d.%d.%d", &major, &minor, &patch);
  if (strcmp(numbers, NORVANE_VERSION_STRING) != 0 || strcmp(norvane_version(), NORVANE_VERSION_STRING) != 0 ||
      read != 3 || major * 1000000L + minor * 1000L + patch != NORVANE_VERSION_NUMBER) {
    fprintf(stderr, "version: library %s, header %s (%s, %ld)\n", norvane_version(), NORVANE_VERSION_STRING, numbers,
            (long)NORVANE_VERSION_NUMBER);
    ++failures;
  }
  if (failures == 0) printf("host: library %s works\n", norvane_version());
  return failures == 0 ? 0 : 1;
}
