/* timeseries: a host of a time series. It records edits of notes as points with a
   "value" (the number of edits) and a "note" tag, then reads a range back and sums the
   edits per hour. Times are whole seconds; the hourly windows start at the range's start.
   Usage: timeseries [directory]   (default: a new temporary directory) */
#include "example_host.h"

/* Prints the windows of an aggregation: start hour, points counted, aggregate. */
static void show_windows(NorvaneHandle* db, const char* aggregation) {
  const long long day = 1700006400; /* a midnight, in Unix seconds */
  char* windows = norvane_aggregate_timeseries(db, "edits", day, day + 4 * 3600, 3600, aggregation);
  printf("%s per hour:\n", aggregation);
  /* [{"count":n,"value":x,"window_end":...,"window_start":...},...], windows ascending;
     an hour without points has no window. */
  for (const char* w = answer_member(windows, "count"); w != NULL; w = answer_member(w, "count")) {
    const double start = answer_number(answer_member(w, "window_start"));
    printf("  %02.0f:00  %g points  %g\n", (start - day) / 3600, answer_number(w), answer_number(answer_member(w, "value")));
  }
  norvane_free_string(windows);
}

int main(int argc, char** argv) {
  NorvaneHandle* db = open_example_database(argc, argv, "notes.nvx");
  if (db == NULL) return 1;
  /* A week of retention is kept with the series; no point is removed because of it. */
  if (norvane_create_timeseries(db, "edits", 7 * 24 * 3600) != 0) {
    fprintf(stderr, "series failed: %s\n", norvane_last_error());
    norvane_close(db);
    return 1;
  }
  const struct {
    long long ts;
    int edits;
    const char* note;
  } points[] = {
      {1700006400 + 600, 3, "intro"},  {1700006400 + 1800, 1, "design"}, {1700006400 + 4000, 2, "intro"},
      {1700006400 + 11000, 5, "tests"}, {1700006400 + 12000, 4, "intro"},
  };
  for (size_t i = 0; i < sizeof points / sizeof points[0]; ++i) {
    char measurement[128];
    snprintf(measurement, sizeof measurement, "{\"ts\":%lld,\"value\":%d,\"note\":\"%s\"}", points[i].ts,
             points[i].edits, points[i].note);
    if (norvane_insert_measurement(db, "edits", measurement) != 0) {
      fprintf(stderr, "measurement failed: %s\n", norvane_last_error());
    }
  }
  /* The first two hours, both ends included: the points with their tags. */
  char* range = norvane_query_timeseries(db, "edits", 1700006400, 1700006400 + 7200);
  printf("first two hours:");
  for (const char* p = answer_member(range, "note"); p != NULL; p = answer_member(p, "note")) {
    char note[32];
    answer_text(p, note, sizeof note);
    printf(" %s=%g", note, answer_number(answer_member(p, "value")));
  }
  printf("\n");
  norvane_free_string(range);

  show_windows(db, "sum");
  show_windows(db, "max");
  norvane_close(db);
  return 0;
}
