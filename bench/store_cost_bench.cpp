// What the model stores' writes and norvane_sync cost through the C interface of two builds
// of the library, loaded with dlopen into one process, rounds alternating between them,
// beside the floor: the same bytes written and forced by plain system calls, no library
// code in the way. Medians per operation, in microseconds.
//   bench_store_cost_bench LIB_A LIB_B [rounds=7] [directory]
//   bench_store_cost_bench load LIB_A LIB_B NODES [rounds=3]
//       the first graph call after an open (the store's load) on a graph of NODES nodes
//       and as many edges, the two builds in turn; medians in ms
// Rows: norvane_create_node and norvane_create_edge on a graph of 2,000 and 20,000 nodes,
// norvane_insert_vector into an index of 2,000 and 8,000 vectors (dimension 32),
// norvane_publish, norvane_insert_measurement, and norvane_sync after a mix of writes to
// every store (200 messages, 200 points, a node, a vector). The graphs and indexes are
// written as files before the libraries open them. Floors: a graph write is its file
// written whole to a temporary file, forced and renamed over the old one; a vector insert
// is the index file and the collection list so; a message is one write of its line; a
// point is its share of a 4,096-point batch write; the sync is a data sync of each log and
// a sync of each store folder whose names changed. Pin it to one CPU (taskset -c N).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "graph/graph_file.h"
#include "loaded_library.h"
#include "util/atomic_file.h"
#include "vector/hnsw_index.h"
#include "vector/hnsw_index_file.h"
#include "vector/vector_collection.h"

namespace {

struct NorvaneHandle;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint32_t kDim = 32;

struct Library {
  void* so = nullptr;
  NorvaneHandle* (*open)(const char*) = nullptr;
  void (*close)(NorvaneHandle*) = nullptr;
  void (*sync)(NorvaneHandle*) = nullptr;
  char* (*create_node)(NorvaneHandle*, const char*, const char*) = nullptr;
  char* (*create_edge)(NorvaneHandle*, const char*, const char*, const char*, const char*) = nullptr;
  char* (*insert_vector)(NorvaneHandle*, const char*, const char*, const char*) = nullptr;
  int32_t (*create_timeseries)(NorvaneHandle*, const char*, uint64_t) = nullptr;
  int32_t (*insert_measurement)(NorvaneHandle*, const char*, const char*) = nullptr;
  int32_t (*create_topic)(NorvaneHandle*, const char*, uint32_t, uint64_t) = nullptr;
  char* (*publish)(NorvaneHandle*, const char*, const char*) = nullptr;
  char* (*list_nodes)(NorvaneHandle*, const char*) = nullptr;
  char* (*shortest_path)(NorvaneHandle*, const char*, const char*, const char*) = nullptr;
  void (*free_string)(char*) = nullptr;
};

Library load(const std::string& path) {
  Library l;
  l.so = norvane::bench::open_library(path);
  norvane::bench::bind_export(l.so, "norvane_open", l.open);
  norvane::bench::bind_export(l.so, "norvane_close", l.close);
  norvane::bench::bind_export(l.so, "norvane_sync", l.sync);
  norvane::bench::bind_export(l.so, "norvane_create_node", l.create_node);
  norvane::bench::bind_export(l.so, "norvane_create_edge", l.create_edge);
  norvane::bench::bind_export(l.so, "norvane_insert_vector", l.insert_vector);
  norvane::bench::bind_export(l.so, "norvane_create_timeseries", l.create_timeseries);
  norvane::bench::bind_export(l.so, "norvane_insert_measurement", l.insert_measurement);
  norvane::bench::bind_export(l.so, "norvane_create_topic", l.create_topic);
  norvane::bench::bind_export(l.so, "norvane_publish", l.publish);
  norvane::bench::bind_export(l.so, "norvane_list_nodes", l.list_nodes);
  norvane::bench::bind_export(l.so, "norvane_shortest_path", l.shortest_path);
  norvane::bench::bind_export(l.so, "norvane_free_string", l.free_string);
  return l;
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(3);
  }
}

void write_file(const fs::path& path, const std::string& text) {
  must(norvane::util::write_file_atomic(path.string(), text).has_value(), "write a prepared file");
}

uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// A graph of `nodes` nodes and as many edges, as the graph file.
void prepare_graph(const fs::path& folder, uint64_t nodes) {
  norvane::graph::GraphData data;
  for (uint64_t i = 1; i <= nodes; ++i) {
    data.nodes.push_back({fmt::format("node_{}", i), "Person", {{"name", fmt::format("p{}", i)}, {"age", i % 90}}});
    data.edges.push_back({fmt::format("edge_{}", i), "KNOWS", fmt::format("node_{}", i),
                          fmt::format("node_{}", 1 + (i * 7919) % nodes), {{"weight", 1.5}}});
  }
  data.node_types = {"Person"};
  data.edge_types = {"KNOWS"};
  data.node_counter = data.edge_counter = nodes;
  fs::create_directories(folder);
  write_file(folder / norvane::graph::kGraphFileName, norvane::graph::encode_graph_data(data));
}

std::vector<float> random_vector(std::mt19937& rng) {
  std::vector<float> v(kDim);
  for (auto& c : v) c = static_cast<float>(rng() % 1000) / 1000.0f;
  return v;
}

std::string vector_literal(const std::vector<float>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{}", i > 0 ? ", " : "", v[i]);
  return out + "]";
}

// Indexes named "v<count>" of `count` vectors each, as the index and collection files.
void prepare_vectors(const fs::path& folder, const std::vector<uint64_t>& counts) {
  fs::create_directories(folder);
  std::mt19937 rng(7);
  norvane::vector::CollectionMap list;
  for (const uint64_t count : counts) {
    const std::string name = fmt::format("v{}", count);
    norvane::vector::HnswIndex index("euclidean", kDim);
    for (uint64_t i = 0; i < count; ++i) {
      const auto v = random_vector(rng);
      must(index.insert(fmt::format("{}_{}", name, i), v).has_value(), "build an index");
    }
    write_file(folder / ("_vector_" + name + ".json"), norvane::vector::index_file_json(index, "{}"));
    list[name] = {name, kDim, "euclidean", count};
  }
  write_file(folder / "_vector_collections.json", norvane::vector::collection_list_file_json(list));
}

// One side of the comparison: a library with its own folder, or the floor.
struct Side {
  const char* name;
  Library* lib = nullptr;  // nullptr: the floor
  fs::path dir;
  std::map<std::string, std::vector<double>> us;  // per row: one median-able value per round
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Microseconds per call of `count` calls of `op`.
double per_call_us(int count, const std::function<void(int)>& op) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) op(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
}

// The floor's own files: written whole through a forced temporary file, or appended.
class FloorFiles {
 public:
  explicit FloorFiles(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  ~FloorFiles() {
    for (auto& [name, fd] : logs_) ::close(fd);
  }
  void replace(const std::string& name, uint64_t size) {
    if (buffer_.size() < size) buffer_.assign(size, 'x');
    const fs::path target = dir_ / name;
    const fs::path temp = dir_ / (name + ".tmp");
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    must(fd >= 0 && ::write(fd, buffer_.data(), size) == static_cast<ssize_t>(size) && ::fdatasync(fd) == 0,
         "floor write");
    ::close(fd);
    must(::rename(temp.c_str(), target.c_str()) == 0, "floor rename");
  }
  void append(const std::string& name, uint64_t size) {
    if (buffer_.size() < size) buffer_.assign(size, 'x');
    int& fd = logs_[name];
    if (fd == 0) fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    must(fd > 0 && ::write(fd, buffer_.data(), size) == static_cast<ssize_t>(size), "floor append");
  }
  void force(const std::string& name) { must(::fdatasync(logs_.at(name)) == 0, "floor data sync"); }
  void force_folder() {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    must(fd >= 0 && ::fsync(fd) == 0, "floor folder sync");
    ::close(fd);
  }

 private:
  fs::path dir_;
  std::string buffer_;
  std::map<std::string, int> logs_;
};

}  // namespace

// The first graph call after an open, which loads the store: ms per build, medians.
int time_first_graph_call(const std::string& lib_a, const std::string& lib_b, uint64_t nodes, int rounds) {
  Library libs[2] = {load(lib_a), load(lib_b)};
  const fs::path dir = fs::temp_directory_path() / ("nv_store_first_call_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  prepare_graph(dir / "_graph", nodes);
  std::vector<double> ms[2];
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      Library& lib = libs[(round + k) % 2];
      NorvaneHandle* h = lib.open((dir / "db.nvx").c_str());
      must(h != nullptr, "open");
      const auto start = Clock::now();
      lib.free_string(lib.shortest_path(h, "node_1", "node_2", nullptr));
      ms[(round + k) % 2].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      lib.close(h);
    }
  }
  std::printf("first graph call at %llu nodes: A %.1f ms, B %.1f ms (A/B %.1f)\n",
              static_cast<unsigned long long>(nodes), median(ms[0]), median(ms[1]), median(ms[0]) / median(ms[1]));
  fs::remove_all(dir);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 4 && std::string(argv[1]) == "load") {
    return time_first_graph_call(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10), argc > 5 ? std::atoi(argv[5]) : 3);
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LIB_A LIB_B [rounds] [directory]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  const fs::path root = (argc > 4 ? fs::path(argv[4]) : fs::temp_directory_path()) /
                        ("nv_store_cost_" + std::to_string(::getpid()));
  fs::remove_all(root);
  Library libs[2] = {load(argv[1]), load(argv[2])};
  Side sides[3] = {{"A", &libs[0], {}, {}}, {"B", &libs[1], {}, {}}, {"floor", nullptr, {}, {}}};
  // Each library gets two databases: one beside the small graph and index, one beside the
  // large ones (the stores belong to the folder).
  struct Size {
    const char* label;
    uint64_t nodes, vectors;
  };
  const Size sizes[] = {{"small", 2000, 2000}, {"large", 20000, 8000}};
  for (Side& side : sides) {
    side.dir = root / side.name;
    if (side.lib == nullptr) continue;
    for (const Size& size : sizes) {
      const fs::path folder = side.dir / size.label;
      prepare_graph(folder / "_graph", size.nodes);
      prepare_vectors(folder / "_vector", {size.vectors});
    }
  }
  std::map<std::string, NorvaneHandle*> handles[2];
  for (int i = 0; i < 2; ++i) {
    for (const Size& size : sizes) {
      NorvaneHandle* h = libs[i].open((sides[i].dir / size.label / "db.nvx").c_str());
      must(h != nullptr, "open");
      libs[i].free_string(libs[i].list_nodes(h, ""));  // the graph is loaded before the clock runs
      must(libs[i].create_timeseries(h, "cpu", 0) == 0 && libs[i].create_topic(h, "events", 1, 0) == 0,
           "create a series and a topic");
      handles[i][size.label] = h;
    }
  }
  FloorFiles floor(root / "floor" / "files");
  const uint64_t graph_bytes[] = {size_of(root / "B" / "small" / "_graph" / "_graph.json"),
                                  size_of(root / "B" / "large" / "_graph" / "_graph.json")};
  std::mt19937 rng(11);
  const std::string message = R"({"user":"u123","action":"click","page":"/home","n":1})";
  const std::string point = R"({"value":42.5,"host":"web1","ts":1700000000})";
  // Sizes of the lines the library writes for them (the floor writes as many bytes).
  const uint64_t message_line = message.size() + 60;
  const uint64_t point_line = 64;

  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 3; ++k) {
      Side& side = sides[(round + k) % 3];  // who goes first changes every round
      const bool is_floor = side.lib == nullptr;
      Library* lib = side.lib;
      for (int s = 0; s < 2; ++s) {
        const Size& size = sizes[s];
        const std::string at = fmt::format(" at {} nodes", size.nodes);
        const int graph_ops = s == 0 ? 20 : 5;
        if (is_floor) {
          side.us["create_node" + at].push_back(
              per_call_us(graph_ops, [&](int) { floor.replace("graph" + std::to_string(s), graph_bytes[s]); }));
          side.us["create_edge" + at].push_back(
              per_call_us(graph_ops, [&](int) { floor.replace("graph" + std::to_string(s), graph_bytes[s]); }));
        } else {
          NorvaneHandle* h = handles[&side - sides][size.label];
          side.us["create_node" + at].push_back(per_call_us(graph_ops, [&](int) {
            char* id = lib->create_node(h, "Person", R"({"name":"new","age":30})");
            must(id != nullptr, "create_node");
            lib->free_string(id);
          }));
          side.us["create_edge" + at].push_back(per_call_us(graph_ops, [&](int) {
            const std::string from = fmt::format("node_{}", 1 + rng() % size.nodes);
            const std::string to = fmt::format("node_{}", 1 + rng() % size.nodes);
            char* id = lib->create_edge(h, "KNOWS", from.c_str(), to.c_str(), R"({"weight":2})");
            must(id != nullptr, "create_edge");
            lib->free_string(id);
          }));
        }
        const std::string index = fmt::format("v{}", size.vectors);
        const std::string vat = fmt::format(" at {} vectors", size.vectors);
        const int vector_ops = s == 0 ? 10 : 4;
        if (is_floor) {
          const fs::path b = root / "B" / size.label / "_vector";
          const uint64_t index_bytes = size_of(b / ("_vector_" + index + ".json"));
          const uint64_t list_bytes = size_of(b / "_vector_collections.json");
          side.us["insert_vector" + vat].push_back(per_call_us(vector_ops, [&](int) {
            floor.replace(index, index_bytes);
            floor.replace("collections", list_bytes);
          }));
        } else {
          NorvaneHandle* h = handles[&side - sides][size.label];
          side.us["insert_vector" + vat].push_back(per_call_us(vector_ops, [&](int) {
            const std::string v = vector_literal(random_vector(rng));
            char* id = lib->insert_vector(h, index.c_str(), "{}", v.c_str());
            must(id != nullptr, "insert_vector");
            lib->free_string(id);
          }));
        }
      }
      // Publishes, points and the sync, on the small database.
      if (is_floor) {
        side.us["publish"].push_back(per_call_us(2000, [&](int) { floor.append("log", message_line); }));
        side.us["insert_measurement"].push_back(per_call_us(8192, [&](int i) {
          if (i % 4096 == 4095) floor.append("points", 4096 * point_line);
        }));
        for (int i = 0; i < 200; ++i) floor.append("log", message_line);
        floor.append("points", 200 * point_line);
        floor.replace("graph0", graph_bytes[0]);
        floor.replace("v2000", size_of(root / "B" / "small" / "_vector" / "_vector_v2000.json"));
        side.us["norvane_sync after a mix"].push_back(per_call_us(1, [&](int) {
          floor.force("log");
          floor.force("points");
          floor.force_folder();  // the graph's folder
          floor.force_folder();  // the vector store's folder
        }));
      } else {
        NorvaneHandle* h = handles[&side - sides]["small"];
        side.us["publish"].push_back(per_call_us(2000, [&](int) {
          char* offset = lib->publish(h, "events", message.c_str());
          must(offset != nullptr, "publish");
          lib->free_string(offset);
        }));
        side.us["insert_measurement"].push_back(
            per_call_us(8192, [&](int) { must(lib->insert_measurement(h, "cpu", point.c_str()) == 0, "insert"); }));
        for (int i = 0; i < 200; ++i) lib->free_string(lib->publish(h, "events", message.c_str()));
        for (int i = 0; i < 200; ++i) (void)lib->insert_measurement(h, "cpu", point.c_str());
        lib->free_string(lib->create_node(h, "Person", "{}"));
        lib->free_string(lib->insert_vector(h, "v2000", "{}", vector_literal(random_vector(rng)).c_str()));
        side.us["norvane_sync after a mix"].push_back(per_call_us(1, [&](int) { lib->sync(h); }));
      }
    }
  }
  std::printf("%-40s %12s %12s %8s %12s %8s\n", "us per call (median)", "A", "B", "B/A", "floor", "B/floor");
  for (const auto& [row, values] : sides[1].us) {
    const double a = median(sides[0].us[row]);
    const double b = median(values);
    const double f = median(sides[2].us[row]);
    std::printf("%-40s %12.1f %12.1f %8.2f %12.1f %8.2f\n", row.c_str(), a, b, b / a, f, b / f);
  }
  std::printf("graph file: %llu bytes at 2,000 nodes, %llu at 20,000; index file: %llu bytes at 2,000 vectors, %llu at "
              "8,000\n",
              static_cast<unsigned long long>(graph_bytes[0]), static_cast<unsigned long long>(graph_bytes[1]),
              static_cast<unsigned long long>(size_of(root / "B" / "small" / "_vector" / "_vector_v2000.json")),
              static_cast<unsigned long long>(size_of(root / "B" / "large" / "_vector" / "_vector_v8000.json")));
  for (int i = 0; i < 2; ++i) {
    for (auto& [label, h] : handles[i]) libs[i].close(h);
  }
  fs::remove_all(root);
  return 0;
}
