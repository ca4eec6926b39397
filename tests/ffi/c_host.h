/* What the C host programs share: the library loaded with dlopen from the path given on
   the command line, exports looked up by name, checks that count their failures, and a
   scratch folder. Each host includes it once. */
#ifndef NORVANE_TESTS_C_HOST_H
#define NORVANE_TESTS_C_HOST_H
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef struct NorvaneHandle NorvaneHandle;

static void* library;
static int failures;
static char scratch_dir[] = "/tmp/norvane-host-XXXXXX";

static void* symbol(const char* name) {
  void* f = dlsym(library, name);
  if (f == NULL) {
    fprintf(stderr, "missing export %s\n", name);
    exit(2);
  }
  return f;
}

#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

/* Loads the library named by argv[1] and makes the scratch folder; 0 on success. */
static int start_host(int argc, char** argv) {
  if (argc < 2) return 2;
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  if (mkdtemp(scratch_dir) == NULL) return 2;
  return 0;
}

/* Removes the scratch folder, unloads the library and gives the exit status. */
static int finish_host(const char* name) {
  char command[512];
  snprintf(command, sizeof command, "rm -rf '%s'", scratch_dir);
  if (system(command) != 0) ++failures;
  dlclose(library);
  printf("%s: %s\n", name, failures == 0 ? "all checks passed" : "checks failed");
  return failures == 0 ? 0 : 1;
}

#endif
