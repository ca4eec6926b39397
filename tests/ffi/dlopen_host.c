/* A host program written the way a language binding uses the library: the shared
   library is loaded at run time with dlopen and every function is looked up by name.
   Usage: dlopen_host <path to libnorvane_db.so> */
#include "c_host.h"

/* Drives one database through the resolved calls in turn (insert, get, update, query, search,
   history, backup, count and delete), then closes it and reopens both the original and its backup
   to show what each kept. The char* results are handed back through the resolved free function. */
int main(int argc, char** argv) {
  if (start_host(argc, argv) != 0) return 2;
  /* Each cast must match the exported C signature exactly: a wrong one still compiles, and calling
     through it is undefined behaviour. */
  NorvaneHandle* (*open_db)(const char*) = (NorvaneHandle * (*)(const char*)) symbol("norvane_open");
  void (*close_db)(NorvaneHandle*) = (void (*)(NorvaneHandle*))symbol("norvane_close");
  char* (*insert)(NorvaneHandle*, const char*, const char*) =
      (char* (*)(NorvaneHandle*, const char*, const char*))symbol("norvane_insert");
  char* (*get)(NorvaneHandle*, const char*, const char*) =
      (char* (*)(NorvaneHandle*, const char*, const char*))symbol("norvane_get");
  int32_t (*update)(NorvaneHandle*, const char*, const char*, const char*) =
      (int32_t(*)(NorvaneHandle*, const char*, const char*, const char*))symbol("norvane_update");
  int32_t (*delete_record)(NorvaneHandle*, const char*, const char*) =
      (int32_t(*)(NorvaneHandle*, const char*, const char*))symbol("norvane_delete");
  int32_t (*count)(NorvaneHandle*, const char*) = (int32_t(*)(NorvaneHandle*, const char*))symbol("norvane_count");
  char* (*query)(NorvaneHandle*, const char*) = (char* (*)(NorvaneHandle*, const char*))symbol("norvane_query");
  char* (*search)(NorvaneHandle*, const char*, const char*) =
      (char* (*)(NorvaneHandle*, const char*, const char*))symbol("norvane_search");
  char* (*history)(NorvaneHandle*, const char*, const char*) =
      (char* (*)(NorvaneHandle*, const char*, const char*))symbol("norvane_get_history");
  char* (*backup)(NorvaneHandle*, const char*) = (char* (*)(NorvaneHandle*, const char*))symbol("norvane_backup");
  void (*free_string)(char*) = (void (*)(char*))symbol("norvane_free_string");
  const char* (*last_error)(void) = (const char* (*)(void))symbol("norvane_last_error");
  const char* (*version)(void) = (const char* (*)(void))symbol("norvane_version");

  /* snprintf cuts a path longer than 255 characters instead of overrunning the buffer. */
  char db_path[256], backup_path[256];
  snprintf(db_path, sizeof db_path, "%s/host.nvx", scratch_dir);
  snprintf(backup_path, sizeof backup_path, "%s/host-backup.nvx", scratch_dir);

  CHECK(strcmp(version(), "2.3.0") == 0);
  NorvaneHandle* db = open_db(db_path);
  CHECK(db != NULL);
  char* id = insert(db, "users", "{\"name\":\"ann\",\"bio\":\"walks dogs\"}");
  /* The first insert into users is expected to get the id users_1. */
  CHECK(id != NULL && strcmp(id, "users_1") == 0);
  free_string(id);
  char* record = get(db, "users", "users_1");
  /* The record comes back with _id added and its keys in byte order (_id, bio, name), not in the
     order they were inserted. */
  CHECK(record != NULL && strcmp(record, "{\"_id\":\"users_1\",\"bio\":\"walks dogs\",\"name\":\"ann\"}") == 0);
  free_string(record);
  CHECK(update(db, "users", "users_1", "{\"age\":30}") == 1);
  char* rows = query(db, "SELECT * FROM users WHERE age >= 30");
  CHECK(rows != NULL && strstr(rows, "\"count\":1") != NULL);
  free_string(rows);
  /* With NULL for the table, the hit is expected as the table and the id joined by a colon. */
  char* hits = search(db, NULL, "dog");
  CHECK(hits != NULL && strcmp(hits, "[\"users:users_1\"]") == 0);
  free_string(hits);
  char* changes = history(db, "users", "users_1");
  CHECK(changes != NULL && changes[0] == '[');
  free_string(changes);
  /* The backup is taken before the delete, so the reopen below finds one record in it and none in
     the original. */
  char* copy = backup(db, backup_path);
  CHECK(copy != NULL && strstr(copy, "\"ok\":true") != NULL);
  free_string(copy);
  CHECK(count(db, "users") == 1);
  CHECK(delete_record(db, "users", "users_1") == 1);
  /* A missing record is no error: get answers NULL and leaves last_error NULL, whereas the
     malformed insert next sets it. */
  CHECK(get(db, "users", "users_1") == NULL && last_error() == NULL);
  CHECK(insert(db, "users", "not json") == NULL && last_error() != NULL);
  close_db(db);

  /* Reopening after close shows the delete was kept on disk. */
  db = open_db(db_path);
  CHECK(db != NULL && count(db, "users") == 0);
  close_db(db);
  db = open_db(backup_path);
  CHECK(db != NULL && count(db, "users") == 1);
  close_db(db);

  return finish_host("host program");
}
