/* graph: a host of the property graph. It links notes with weighted "cites" edges, asks a
   MATCH query, and finds the lightest path between two notes, adding up its weight from the
   edges' "weight" properties (the answer gives the edges, not their sum).
   Usage: graph [directory]   (default: a new temporary directory) */
#include "example_host.h"

/* A new node of type "note" titled `title`; its id is copied into `id`. */
static int add_note(NorvaneHandle* db, const char* title, char* id, size_t size) {
  char properties[128];
  snprintf(properties, sizeof properties, "{\"title\":\"%s\"}", title);
  char* made = norvane_create_node(db, "note", properties);
  if (made == NULL) return 0;
  snprintf(id, size, "%s", made);
  norvane_free_string(made);
  return 1;
}

static int cite(NorvaneHandle* db, const char* from, const char* to, double weight) {
  char properties[64];
  snprintf(properties, sizeof properties, "{\"weight\":%g}", weight);
  char* edge = norvane_create_edge(db, "cites", from, to, properties);
  norvane_free_string(edge);
  return edge != NULL;
}

/* Prints the lightest path from `from` to `to`: the titles on it, its hops and its weight. */
static void show_path(NorvaneHandle* db, const char* from, const char* to) {
  char* path = norvane_shortest_path(db, from, to, "cites");
  if (path == NULL) {
    printf("no path: %s\n", norvane_last_error());
    return;
  }
  /* {"nodes":[...],"edges":[...],"total_hops":n}: the nodes come first, start first. */
  const char* edges = strstr(path, "\"edges\":");
  printf("lightest path:");
  for (const char* node = answer_member(path, "title"); node != NULL && node < edges;
       node = answer_member(node, "title")) {
    char title[64];
    answer_text(node, title, sizeof title);
    printf(" %s", title);
  }
  double weight = 0;
  for (const char* w = answer_member(edges, "weight"); w != NULL; w = answer_member(w, "weight")) {
    weight += answer_number(w);
  }
  printf(" (%g hops, weight %g)\n", answer_number(answer_member(path, "total_hops")), weight);
  norvane_free_string(path);
}

int main(int argc, char** argv) {
  NorvaneHandle* db = open_example_database(argc, argv, "notes.nvx");
  if (db == NULL) return 1;

  char intro[32], design[32], tests[32], release[32];
  if (!add_note(db, "intro", intro, sizeof intro) || !add_note(db, "design", design, sizeof design) ||
      !add_note(db, "tests", tests, sizeof tests) || !add_note(db, "release", release, sizeof release) ||
      !cite(db, intro, design, 1) || !cite(db, design, release, 5) || !cite(db, intro, tests, 2) ||
      !cite(db, tests, release, 1)) {
    fprintf(stderr, "graph failed: %s\n", norvane_last_error());
    norvane_close(db);
    return 1;
  }
  printf("notes      %s %s %s %s\n", intro, design, tests, release);

  char* notes = norvane_list_nodes(db, "note");
  printf("listed     %d notes\n", answer_count(notes, "id"));
  norvane_free_string(notes);

  /* One row per edge out of "intro"; each row binds b to the cited node. */
  char* rows = norvane_graph_traverse(db, "MATCH (a:note)-[r:cites]->(b:note) WHERE a.title = \"intro\" RETURN b");
  printf("intro cites");
  for (const char* b = answer_member(rows, "title"); b != NULL; b = answer_member(b, "title")) {
    char title[64];
    answer_text(b, title, sizeof title);
    printf(" %s", title);
  }
  printf("\n");
  norvane_free_string(rows);

  show_path(db, intro, release);
  if (norvane_delete_node(db, tests) != 0) fprintf(stderr, "delete failed: %s\n", norvane_last_error());
  printf("deleted    %s and its edges\n", tests);
  show_path(db, intro, release);
  show_path(db, release, intro); /* edges are directed */
  norvane_close(db);
  return 0;
}
