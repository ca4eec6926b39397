/* vectors: a host of a vector index. It keeps an embedding per note with the note's id and
   title as metadata, and finds the notes nearest to a query vector. "score" is a distance:
   lower is nearer.
   Usage: vectors [directory]   (default: a new temporary directory) */
#include "example_host.h"

/* Prints the hits of a search: id, title and score. */
static void show_hits(NorvaneHandle* db, const char* query, unsigned k, const char* metric) {
  char* hits = norvane_vector_search(db, "notes", query, k, metric);
  if (hits == NULL) {
    printf("search failed: %s\n", norvane_last_error());
    return;
  }
  printf("nearest to %s by %s:\n", query, metric ? metric : "the index's metric");
  /* [{"id":...,"metadata":{...},"score":...},...], nearest first. */
  for (const char* hit = answer_member(hits, "id"); hit != NULL; hit = answer_member(hit, "id")) {
    char id[32], title[64];
    answer_text(hit, id, sizeof id);
    answer_text(answer_member(hit, "title"), title, sizeof title);
    printf("  %-8s %-16s score %.3f\n", id, title, answer_number(answer_member(hit, "score")));
  }
  norvane_free_string(hits);
}

int main(int argc, char** argv) {
  NorvaneHandle* db = open_example_database(argc, argv, "notes.nvx");
  if (db == NULL) return 1;
  if (norvane_create_vector_index(db, "notes", NULL, 3, "cosine") != 0) {
    fprintf(stderr, "index failed: %s\n", norvane_last_error());
    norvane_close(db);
    return 1;
  }
  const char* notes[][2] = {
      {"{\"_id\":\"intro\",\"title\":\"Getting started\"}", "[0.9, 0.1, 0.0]"},
      {"{\"_id\":\"design\",\"title\":\"How it works\"}", "[0.2, 0.9, 0.1]"},
      {"{\"_id\":\"tests\",\"title\":\"Checking it\"}", "[0.1, 0.7, 0.7]"},
      {"{\"_id\":\"release\",\"title\":\"Shipping it\"}", "[0.0, 0.1, 1.0]"},
  };
  for (size_t i = 0; i < sizeof notes / sizeof notes[0]; ++i) {
    char* id = norvane_insert_vector(db, "notes", notes[i][0], notes[i][1]);
    if (id == NULL) fprintf(stderr, "insert failed: %s\n", norvane_last_error());
    norvane_free_string(id);
  }
  char* indexes = norvane_list_vector_indexes(db);
  char name[32];
  answer_text(answer_member(indexes, "name"), name, sizeof name);
  printf("index %s: %g dimensions, %g vectors\n", name, answer_number(answer_member(indexes, "dim")),
         answer_number(answer_member(indexes, "count")));
  norvane_free_string(indexes);

  show_hits(db, "[1.0, 0.2, 0.0]", 2, NULL);
  show_hits(db, "[0.0, 0.5, 0.5]", 3, "euclidean");
  /* A query of the wrong length is refused, with the reason in the last error. */
  show_hits(db, "[1.0, 0.0]", 2, NULL);
  norvane_close(db);
  return 0;
}
