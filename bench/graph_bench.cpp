// Graph store benchmark: builds a graph through the store's API (every creation rewrites
// the whole graph file, as the store does), then times two-hop MATCH traversals and
// least-cost paths. Last, a store opened on a graph of 100,000 edges times its saves
// beside writing the same bytes to a temporary file and renaming it, alternating the two.
//   bench_graph_bench [nodes=10000] [edges=30000] [queries=1000] [directory]
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "graph/graph_file.h"
#include "graph/graph_store.h"
#include "graph/match_query.h"
#include "util/atomic_file.h"

namespace {

using Clock = std::chrono::steady_clock;
using norvane::graph::GraphStore;
using norvane::graph::MatchQuery;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  // Returns 0 when `stat` fails, for instance before the store has written its file. A zero then
  // adds nothing to the byte total.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void report(const char* what, uint64_t count, double seconds, uint64_t bytes = 0) {
  // The rate falls back to 0 when no time was measured, so a zero `seconds` never divides the
  // count.
  std::printf("%-34s %8llu in %8.3f s  %12.1f /s", what, static_cast<unsigned long long>(count), seconds,
              seconds > 0 ? static_cast<double>(count) / seconds : 0.0);
  // The MB column appears only for the creation loops, which pass a byte total.
  if (bytes > 0) {
    std::printf("  %9.1f MB written (%.1f MB/s)", static_cast<double>(bytes) / 1e6,
                static_cast<double>(bytes) / 1e6 / seconds);
  }
  std::printf("\n");
}

// Gives the name "p42" for i = 42. Nodes are created and queried through this one function, so
// WHERE clauses name existing nodes.
std::string name_of(uint64_t i) { return fmt::format("p{}", i); }

// CPU time of this thread (user and system), in ms: on a loaded machine it shows the
// work of a save apart from time spent waiting for a processor.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Takes a copy and sorts it. With an even count it picks the upper middle value; with the 11
// rounds used below it picks the sixth of the sorted values.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A store opened on a file of `edge_count` edges among `node_count` nodes; each round
// registers a new type (one save of the whole graph) and then writes the file's bytes to
// a temporary file and renames it.
void measure_saves(const std::filesystem::path& dir, uint64_t node_count, uint64_t edge_count, size_t rounds) {
  namespace graph = norvane::graph;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A fixed seed builds the same random edges on every run.
  std::mt19937_64 random(7);
  graph::GraphData data;
  for (uint64_t i = 1; i <= node_count; ++i) {
    data.nodes.push_back(graph::GraphNode{"node_" + std::to_string(i), "Person",
                                          {{"name", name_of(i)}, {"age", i % 90}, {"score", 0.25 * double(i % 17)}}});
  }
  for (uint64_t i = 1; i <= edge_count; ++i) {
    // Endpoints are 1 + random() % node_count, which lies in 1..node_count and so always names one
    // of the nodes built above. The weight lies in 1..10.
    data.edges.push_back(graph::GraphEdge{"edge_" + std::to_string(i), "KNOWS",
                                          "node_" + std::to_string(1 + random() % node_count),
                                          "node_" + std::to_string(1 + random() % node_count),
                                          {{"weight", 1 + random() % 10}}});
  }
  data.node_types = {"Person"};
  data.edge_types = {"KNOWS"};
  data.node_counter = node_count;
  data.edge_counter = edge_count;
  const std::string file = (dir / "_graph.json").string();
  // The graph is written straight to the file, not through the store, so building 100,000 edges
  // costs one write instead of one whole-file save per edge.
  if (!norvane::util::write_file_atomic(file, graph::encode_graph_data(data))) std::abort();
  GraphStore store(dir.string());
  // Loading happens before the rounds, so the timed saves leave out reading the graph.
  store.load();
  const std::string copy = (dir / "reference.json").string();
  std::vector<double> save_ms, reference_ms, save_cpu, reference_cpu;
  uint64_t bytes = 0;
  for (size_t round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    double cpu = thread_cpu_ms();
    // Each round registers a fresh name (T0, T1, ...), so each call adds a type and triggers a
    // save of the whole graph.
    if (!store.create_edge_type(fmt::format("T{}", round))) std::abort();
    save_cpu.push_back(thread_cpu_ms() - cpu);
    save_ms.push_back(seconds_since(start) * 1e3);
    // The reference writes the exact bytes the save just produced. Reading them back falls outside
    // both timed windows, and `value()` throws if the read fails.
    const std::string text = norvane::util::read_whole_file(file).value();
    bytes = text.size();
    start = Clock::now();
    cpu = thread_cpu_ms();
    if (!norvane::util::write_file_atomic(copy, text)) std::abort();
    reference_cpu.push_back(thread_cpu_ms() - cpu);
    reference_ms.push_back(seconds_since(start) * 1e3);
  }
  std::filesystem::remove_all(dir);
  const double ours = median(save_ms), floor = median(reference_ms);
  // bytes / 1e3 / ms equals MB/s. For example, 10,000,000 bytes in 50 ms gives 200 MB/s. The last
  // figure is how many times longer a save takes than the bare write and rename.
  std::printf("save of %llu nodes, %llu edges (median of %zu): file %.1f MB, save %.2f ms (%.0f MB/s), "
              "write+rename %.2f ms (%.0f MB/s), %.2fx\n",
              static_cast<unsigned long long>(node_count), static_cast<unsigned long long>(edge_count), rounds,
              static_cast<double>(bytes) / 1e6, ours, static_cast<double>(bytes) / 1e3 / ours, floor,
              static_cast<double>(bytes) / 1e3 / floor, ours / floor);
  std::printf("  cpu time: save %.2f ms, write+rename %.2f ms, %.2fx\n", median(save_cpu), median(reference_cpu),
              median(save_cpu) / median(reference_cpu));
}

}  // namespace

int main(int argc, char** argv) {
  // `strtoull` turns a non-numeric argument into 0. Zero edges or queries just skip their loops,
  // but zero nodes is refused below, because `pick(0)` would need a range of 0..n-1 with n = 0.
  const uint64_t node_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const uint64_t edge_count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 30000;
  const uint64_t query_count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000;
  const std::filesystem::path dir =
      argc > 4 ? std::filesystem::path(argv[4])
               : std::filesystem::temp_directory_path() / ("norvane_graph_bench_" + std::to_string(::getpid()));
  // Line buffering prints each result as soon as it is ready, even when output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (node_count == 0) {
    std::fprintf(stderr, "need at least one node\n");
    return 2;
  }
  std::filesystem::remove_all(dir);
  GraphStore store(dir.string());
  store.load();
  const std::string file = store.file_path();
  std::printf("graph store benchmark in %s\n", dir.c_str());

  std::mt19937_64 random(42);
  // Maps a 0-based index to the id string "node_1", "node_2", ..., the same form `measure_saves`
  // writes.
  auto node_id = [&](uint64_t i) { return "node_" + std::to_string(i + 1); };
  // Builds a new distribution on each call, drawing uniformly from 0..n-1 with the one engine
  // seeded 42.
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(random); };

  uint64_t bytes = 0;
  auto start = Clock::now();
  for (uint64_t i = 0; i < node_count; ++i) {
    auto id = store.create_node("Person", {{"name", name_of(i)}, {"age", i % 90}});
    if (!id) {
      std::fprintf(stderr, "create_node: %s\n", id.error().c_str());
      return 1;
    }
    // This adds the file's size after each creation, one whole-file rewrite per call. Totals
    // therefore grow with the square of the count: files growing by 100 bytes a node would sum to
    // about 5 GB over 10,000 nodes.
    bytes += file_size(file);
  }
  report("create_node (whole-file rewrite)", node_count, seconds_since(start), bytes);

  bytes = 0;
  start = Clock::now();
  for (uint64_t i = 0; i < edge_count; ++i) {
    // Both endpoints are drawn independently, so an edge may start and end at the same node, or
    // repeat an earlier pair.
    auto id = store.create_edge("KNOWS", node_id(pick(node_count)), node_id(pick(node_count)),
                                {{"weight", 1 + pick(10)}});
    if (!id) {
      std::fprintf(stderr, "create_edge: %s\n", id.error().c_str());
      return 1;
    }
    bytes += file_size(file);
  }
  report("create_edge (whole-file rewrite)", edge_count, seconds_since(start), bytes);
  std::printf("%-34s %8.1f MB\n", "final graph file", static_cast<double>(file_size(file)) / 1e6);

  // A two-hop traversal is two MATCH queries (the grammar follows one edge per query):
  // a's neighbours b, then the neighbours of the first b.
  uint64_t rows = 0;
  uint64_t queries = 0;
  start = Clock::now();
  for (uint64_t i = 0; i < query_count; ++i) {
    auto first = MatchQuery::parse("MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE a.name = \"" +
                                   name_of(pick(node_count)) + "\" RETURN b");
    const auto hop1 = store.execute_match(*first);
    ++queries;
    rows += hop1.size();
    // A node with no outgoing KNOWS edge ends its traversal after one query.
    if (hop1.empty()) continue;
    // Only the first row's neighbour is followed. Its name is read from the first binding's
    // "properties" object.
    const std::string middle = hop1.front().bindings.front().second.at("properties").at("name");
    auto second = MatchQuery::parse("MATCH (b:Person)-[r:KNOWS]->(c:Person) WHERE b.name = \"" + middle +
                                    "\" RETURN c");
    rows += store.execute_match(*second).size();
    ++queries;
  }
  const double match_seconds = seconds_since(start);
  report("two-hop MATCH traversals", query_count, match_seconds);
  // The count is shown over the same time as the traversals. It lies between `query_count` and
  // twice that, depending on how many traversals stopped early.
  report("  MATCH queries in them", queries, match_seconds);
  std::printf("%-34s %8llu\n", "  rows returned", static_cast<unsigned long long>(rows));

  uint64_t found = 0;
  uint64_t hops = 0;
  start = Clock::now();
  for (uint64_t i = 0; i < query_count; ++i) {
    // Both ends are drawn independently, so source and target may be the same node.
    auto path = store.shortest_path(node_id(pick(node_count)), node_id(pick(node_count)));
    if (path) {
      ++found;
      hops += path->total_hops;
    }
  }
  report("shortest_path (weighted)", query_count, seconds_since(start));
  // Hops are averaged over found paths only, and 0.0 is printed when none was found.
  std::printf("%-34s %8llu found, %.2f hops on average\n", "  paths", static_cast<unsigned long long>(found),
              found ? static_cast<double>(hops) / static_cast<double>(found) : 0.0);

  // The directory is emptied first; `measure_saves` removes and recreates it anyway.
  std::filesystem::remove_all(dir);
  // The fixed 20,000 nodes, 100,000 edges and 11 rounds ignore the command-line counts. An odd
  // round count gives `median` a true middle value.
  measure_saves(dir, 20000, 100000, 11);
  return 0;
}
