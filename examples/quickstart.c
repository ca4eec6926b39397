/* quickstart: a small host program. It opens (or creates) a database in the directory
   given on its command line (default: a new temporary directory), stores a few
   documents, queries, searches, backs up and prints what it did.
   Usage: quickstart [directory] */
#define _POSIX_C_SOURCE 200809L /* mkdtemp */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "norvane_db.h"

static void show(const char* what, char* text) {
  printf("%-10s %s\n", what, text ? text : "(null)");
  norvane_free_string(text);
}

int main(int argc, char** argv) {
  char temporary[] = "/tmp/norvane-quickstart-XXXXXX";
  const char* dir = argc > 1 ? argv[1] : mkdtemp(temporary);
  if (dir == NULL) {
    perror("mkdtemp");
    return 1;
  }
  char db_path[4096], backup_path[4096];
  snprintf(db_path, sizeof db_path, "%s/quickstart.nvx", dir);
  snprintf(backup_path, sizeof backup_path, "%s/quickstart-backup.nvx", dir);

  printf("libnorvane_db %s\n", norvane_version());
  NorvaneHandle* db = norvane_open(db_path);
  if (db == NULL) {
    fprintf(stderr, "open failed: %s\n", norvane_last_error());
    return 1;
  }
  printf("opened     %s\n", db_path);
  const char* people[] = {
      "{\"name\":\"Ada\",\"age\":36,\"bio\":\"writes programs for the analytical engine\"}",
      "{\"name\":\"Grace\",\"age\":45,\"bio\":\"finds bugs and writes compilers\"}",
      "{\"name\":\"Linus\",\"age\":28,\"bio\":\"writes kernels and version control\"}",
  };
  for (size_t i = 0; i < sizeof people / sizeof people[0]; ++i) show("inserted", norvane_insert(db, "people", people[i]));
  show("get", norvane_get(db, "people", "people_1"));
  printf("updated    %d\n", norvane_update(db, "people", "people_3", "{\"age\":29}"));
  printf("count      %d\n", norvane_count(db, "people"));
  show("select", norvane_query(db, "SELECT * FROM people WHERE age > 30 ORDER BY age DESC LIMIT 5"));
  show("safe", norvane_query_safe(db, "SELECT * FROM people WHERE name = ?1", "[\"Grace\"]"));
  show("search", norvane_search(db, NULL, "compiler"));
  show("backup", norvane_backup(db, backup_path));
  show("integrity", norvane_verify_integrity(db));
  norvane_close(db);
  printf("closed     %s\n", db_path);
  return 0;
}
