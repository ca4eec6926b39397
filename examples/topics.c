/* topics: a host of a streaming topic. It publishes change events of notes and reads them
   back through a consumer group in batches, committing the group's position after each
   batch (the next offset to read), and through a subscription made at "latest", which
   reads only what is published after its first poll. Group positions live in memory only:
   they are gone after norvane_close.
   Usage: topics [directory]   (default: a new temporary directory) */
#include "example_host.h"

static void publish(NorvaneHandle* db, const char* note, const char* change) {
  char message[128];
  snprintf(message, sizeof message, "{\"note\":\"%s\",\"change\":\"%s\"}", note, change);
  char* offset = norvane_publish(db, "changes", message);
  if (offset == NULL) fprintf(stderr, "publish failed: %s\n", norvane_last_error());
  norvane_free_string(offset);
}

static unsigned long long subscribe(NorvaneHandle* db, const char* group, const char* start) {
  char* answer = norvane_subscribe(db, "changes", group, start);
  const unsigned long long id = (unsigned long long)answer_number(answer_member(answer, "subscription_id"));
  norvane_free_string(answer);
  return id;
}

/* Polls up to `max` messages and prints them; returns the offset after the last one read
   (0 when none was). */
static unsigned long long poll_batch(NorvaneHandle* db, const char* who, unsigned long long subscription,
                                     unsigned max) {
  char* messages = norvane_poll(db, subscription, max);
  unsigned long long next = 0;
  printf("%-8s", who);
  if (messages != NULL && strcmp(messages, "[]") == 0) printf(" nothing new");
  /* [{"offset":n,"payload":{...},"timestamp_ms":t},...] in offset order. */
  for (const char* m = answer_member(messages, "offset"); m != NULL; m = answer_member(m, "offset")) {
    char note[32], change[32];
    answer_text(answer_member(m, "note"), note, sizeof note);
    answer_text(answer_member(m, "change"), change, sizeof change);
    next = (unsigned long long)answer_number(m) + 1;
    printf(" %llu:%s/%s", next - 1, note, change);
  }
  printf("\n");
  norvane_free_string(messages);
  return next;
}

int main(int argc, char** argv) {
  NorvaneHandle* db = open_example_database(argc, argv, "notes.nvx");
  if (db == NULL) return 1;
  if (norvane_create_topic(db, "changes", 1, 0) != 0) {
    fprintf(stderr, "topic failed: %s\n", norvane_last_error());
    norvane_close(db);
    return 1;
  }
  publish(db, "intro", "created");
  publish(db, "design", "created");
  publish(db, "intro", "edited");

  const unsigned long long indexer = subscribe(db, "indexer", "earliest");
  const unsigned long long watcher = subscribe(db, NULL, "latest");
  poll_batch(db, "watcher", watcher, 10); /* fixes its start: nothing old is read */
  unsigned long long next;
  while ((next = poll_batch(db, "indexer", indexer, 2)) != 0) {
    if (norvane_commit_offset(db, "changes", "indexer", next) != 0) {
      fprintf(stderr, "commit failed: %s\n", norvane_last_error());
    }
  }
  publish(db, "tests", "created");
  poll_batch(db, "watcher", watcher, 10);
  poll_batch(db, "indexer", indexer, 10);
  /* A second subscription of the group goes on from the group's position. */
  poll_batch(db, "indexer", subscribe(db, "indexer", "earliest"), 10);
  norvane_close(db);
  return 0;
}
