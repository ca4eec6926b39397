/* A host that keeps a RAM table beside its disk tables on one handle: once the RAM table
   exists, records of the disk tables still go to the disk, keep numbering their ids where
   the disk left off, and are there after the database is closed and opened again.
   Usage: ram_table_disk_host <path to libnorvane_db.so> */
#include "c_host.h"

typedef NorvaneHandle* (*OpenFn)(const char*);
typedef void (*CloseFn)(NorvaneHandle*);
typedef char* (*InsertFn)(NorvaneHandle*, const char*, const char*);
typedef char* (*GetFn)(NorvaneHandle*, const char*, const char*);
typedef int32_t (*CountFn)(NorvaneHandle*, const char*);
typedef int32_t (*RamTableFn)(NorvaneHandle*, const char*);
typedef void (*FreeFn)(char*);

static InsertFn insert;
static FreeFn free_string;

/* True when the insert answered exactly `expected_id`. */
static int inserted_as(NorvaneHandle* db, const char* table, const char* json, const char* expected_id) {
  char* id = insert(db, table, json);
  const int same = id != NULL && strcmp(id, expected_id) == 0;
  if (!same) fprintf(stderr, "insert into %s gave %s, wanted %s\n", table, id ? id : "NULL", expected_id);
  free_string(id);
  return same;
}

int main(int argc, char** argv) {
  if (start_host(argc, argv) != 0) return 2;
  OpenFn open_db = (OpenFn)symbol("norvane_open");
  CloseFn close_db = (CloseFn)symbol("norvane_close");
  insert = (InsertFn)symbol("norvane_insert");
  GetFn get = (GetFn)symbol("norvane_get");
  CountFn count = (CountFn)symbol("norvane_count");
  RamTableFn create_ram_table = (RamTableFn)symbol("norvane_create_ram_table");
  free_string = (FreeFn)symbol("norvane_free_string");

  char db_path[256];
  snprintf(db_path, sizeof db_path, "%s/mixed.nvx", scratch_dir);
  NorvaneHandle* db = open_db(db_path);
  CHECK(db != NULL);
  CHECK(inserted_as(db, "users", "{\"name\":\"ann\"}", "users_1"));
  CHECK(create_ram_table(db, "cache") == 0);
  CHECK(inserted_as(db, "cache", "{\"k\":1}", "cache_1"));
  /* A disk table written before the RAM table existed, and one made after it. */
  CHECK(inserted_as(db, "users", "{\"name\":\"bob\"}", "users_2"));
  CHECK(inserted_as(db, "orders", "{\"n\":1}", "orders_1"));
  char* record = get(db, "users", "users_1");
  CHECK(record != NULL && strcmp(record, "{\"_id\":\"users_1\",\"name\":\"ann\"}") == 0);
  free_string(record);
  CHECK(count(db, "users") == 2 && count(db, "cache") == 1);
  close_db(db);

  db = open_db(db_path);
  CHECK(db != NULL);
  CHECK(count(db, "users") == 2);
  CHECK(count(db, "orders") == 1);
  CHECK(count(db, "cache") == 0); /* the RAM table is gone with its handle */
  record = get(db, "users", "users_2");
  CHECK(record != NULL && strcmp(record, "{\"_id\":\"users_2\",\"name\":\"bob\"}") == 0);
  free_string(record);
  CHECK(inserted_as(db, "users", "{\"name\":\"cy\"}", "users_3"));
  close_db(db);
  return finish_host("ram table beside disk tables");
}
