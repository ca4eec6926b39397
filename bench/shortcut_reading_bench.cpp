// How long norvane_query takes to read a SELECT shortcut's text, before any record is
// read: a statement as hosts send it, one that shows GROUP or HAVING outside quotes (the
// statement language's parser then reads it too, to see whether it refuses a grouping),
// and one that holds the words only inside a quoted value.
#include <benchmark/benchmark.h>

#include "ffi/select_shortcut.h"

namespace {

void read_statement(benchmark::State& state, const char* statement) {
  for (auto _ : state) {
    auto query = norvane::ffi::parse_select_shortcut(statement);
    benchmark::DoNotOptimize(query);
  }
}

void BM_Plain(benchmark::State& state) {
  read_statement(state, "SELECT * FROM users WHERE age >= 40 AND city = 'city_7' ORDER BY age DESC LIMIT 10");
}
void BM_WordsOutsideQuotes(benchmark::State& state) {
  read_statement(state, "SELECT * FROM users WHERE group = 7 AND city = 'city_7' ORDER BY age DESC LIMIT 10");
}
void BM_WordsInsideQuotes(benchmark::State& state) {
  read_statement(state, "SELECT * FROM users WHERE note = 'GROUP BY x' AND city = 'city_7' ORDER BY age DESC LIMIT 10");
}

}  // namespace

BENCHMARK(BM_Plain);
BENCHMARK(BM_WordsOutsideQuotes);
BENCHMARK(BM_WordsInsideQuotes);

BENCHMARK_MAIN();
