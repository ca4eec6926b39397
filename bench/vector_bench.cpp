// Vector index benchmark against hnswlib in the same run: 20,000 vectors of dimension 128
// drawn from 50 Gaussian clusters, 1,000 queries, k = 10, M 16, ef_construction 200,
// ef 50. Reports build rate (without file writes), queries per second (median of rounds
// that alternate between the two libraries) and recall@10 against brute force, for the
// cosine and Euclidean metrics. Then measures the store's save after an insert at 2,000,
// 10,000 and 20,000 vectors beside writing the same bytes to a temporary file and
// renaming it, alternating the two.
//   bench_vector_bench [rounds=5] [search|saves]   (both parts when neither is named)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-variable"
#pragma GCC diagnostic ignored "-Wsign-compare"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // a GCC-only warning
#endif
#include <hnswlib/hnswlib.h>
#pragma GCC diagnostic pop

#include "util/atomic_file.h"
#include "vector/hnsw_index.h"
#include "vector/hnsw_index_file.h"
#include "vector/vector_collection.h"
#include "vector/vector_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using norvane::vector::DistanceMetric;
using norvane::vector::HnswIndex;

constexpr size_t kCount = 20000;
constexpr size_t kDim = 128;
constexpr size_t kClusters = 50;
constexpr size_t kQueries = 1000;
constexpr size_t kK = 10;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::vector<float>> clustered(size_t count, std::mt19937& random,
                                          const std::vector<std::vector<float>>& centres) {
  std::normal_distribution<float> noise(0.0f, 0.35f);
  std::uniform_int_distribution<size_t> pick(0, centres.size() - 1);
  std::vector<std::vector<float>> out(count, std::vector<float>(kDim));
  for (auto& v : out) {
    const auto& c = centres[pick(random)];
    for (size_t i = 0; i < kDim; ++i) v[i] = c[i] + noise(random);
  }
  return out;
}

std::vector<std::set<size_t>> brute_force(const std::vector<std::vector<float>>& data,
                                          const std::vector<std::vector<float>>& queries, DistanceMetric metric) {
  std::vector<std::set<size_t>> truth;
  for (const auto& q : queries) {
    std::vector<std::pair<float, size_t>> all;
    all.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i) all.emplace_back(metric.distance(data[i], q), i);
    std::partial_sort(all.begin(), all.begin() + kK, all.end());
    std::set<size_t> best;
    for (size_t i = 0; i < kK; ++i) best.insert(all[i].second);
    truth.push_back(std::move(best));
  }
  return truth;
}

std::vector<float> normalised(const std::vector<float>& v) {
  double norm = 0;
  for (float x : v) norm += double(x) * x;
  const float scale = norm > 0 ? float(1.0 / std::sqrt(norm)) : 0.0f;
  std::vector<float> out(v);
  for (float& x : out) x *= scale;
  return out;
}

// CPU time of this thread (user and system), in ms: on a loaded machine it shows the
// work of a save apart from time spent waiting for a processor.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Time of `search(q)` over every query, as queries per second.
template <class Search>
double queries_per_second(size_t queries, Search&& search) {
  const auto start = Clock::now();
  for (size_t q = 0; q < queries; ++q) search(q);
  return double(queries) / seconds_since(start);
}

struct Built {
  double inserts_per_second = 0;
  std::vector<double> qps;
  double recall = 0;
};

void compare_search(const char* metric, const std::vector<std::vector<float>>& data,
                    const std::vector<std::vector<float>>& queries, size_t rounds) {
  const bool cosine = std::string(metric) == "cosine";
  const auto truth = brute_force(data, queries, *DistanceMetric::parse(metric));

  // Ours.
  HnswIndex ours(metric, kDim);
  std::vector<std::string> ids;
  for (size_t i = 0; i < data.size(); ++i) ids.push_back(std::to_string(i));
  Built a;
  auto start = Clock::now();
  for (size_t i = 0; i < data.size(); ++i) {
    if (!ours.insert(ids[i], data[i])) std::abort();
  }
  a.inserts_per_second = double(data.size()) / seconds_since(start);
  std::vector<std::vector<norvane::vector::ScoredId>> our_hits(queries.size());

  // hnswlib, on unit vectors with the inner product for cosine.
  std::unique_ptr<hnswlib::SpaceInterface<float>> space;
  if (cosine) {
    space = std::make_unique<hnswlib::InnerProductSpace>(kDim);
  } else {
    space = std::make_unique<hnswlib::L2Space>(kDim);
  }
  std::vector<std::vector<float>> base = data, probes = queries;
  if (cosine) {
    for (auto& v : base) v = normalised(v);
    for (auto& v : probes) v = normalised(v);
  }
  hnswlib::HierarchicalNSW<float> peer(space.get(), data.size(), 16, 200);
  Built b;
  start = Clock::now();
  for (size_t i = 0; i < base.size(); ++i) peer.addPoint(base[i].data(), i);
  b.inserts_per_second = double(base.size()) / seconds_since(start);
  peer.setEf(50);
  std::vector<std::vector<size_t>> peer_hits(probes.size());

  for (size_t round = 0; round < rounds; ++round) {
    a.qps.push_back(queries_per_second(queries.size(), [&](size_t q) { our_hits[q] = ours.search(queries[q], kK); }));
    b.qps.push_back(queries_per_second(probes.size(), [&](size_t q) {
      auto heap = peer.searchKnn(probes[q].data(), kK);
      peer_hits[q].clear();
      while (!heap.empty()) {
        peer_hits[q].push_back(heap.top().second);
        heap.pop();
      }
    }));
  }
  size_t matched_a = 0, matched_b = 0;
  for (size_t q = 0; q < queries.size(); ++q) {
    for (const auto& hit : our_hits[q]) matched_a += truth[q].count(std::stoul(hit.id));
    for (size_t id : peer_hits[q]) matched_b += truth[q].count(id);
  }
  a.recall = double(matched_a) / double(queries.size() * kK);
  b.recall = double(matched_b) / double(queries.size() * kK);
  const double qa = median(a.qps), qb = median(b.qps);
  std::printf("%-9s norvane  %7.0f inserts/s  %8.0f queries/s  recall@10 %.4f\n", metric, a.inserts_per_second, qa,
              a.recall);
  std::printf("%-9s hnswlib  %7.0f inserts/s  %8.0f queries/s  recall@10 %.4f\n", metric, b.inserts_per_second, qb,
              b.recall);
  std::printf("%-9s search vs hnswlib %.2fx (medians of %zu rounds), inserts %.2fx\n\n", metric, qa / qb, rounds,
              a.inserts_per_second / b.inserts_per_second);
}

// A store holding the first `count` vectors: the index is built in memory and written as
// the store's files, so the store opens it as if it had made every insert itself.
void measure_saves(const std::vector<std::vector<float>>& data, size_t count, size_t rounds) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vector_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    HnswIndex index("cosine", kDim);
    for (size_t i = 0; i < count; ++i) {
      if (!index.insert(std::to_string(i), data[i])) std::abort();
    }
    norvane::vector::CollectionMap list;
    list.emplace("bench", norvane::vector::VectorCollection{"bench", kDim, "cosine", count});
    if (!norvane::util::write_file_atomic((dir / "_vector_collections.json").string(),
                                          norvane::vector::collection_list_file_json(list)) ||
        !norvane::util::write_file_atomic((dir / "_vector_bench.json").string(),
                                          norvane::vector::index_file_json(index, "{}"))) {
      std::abort();
    }
  }
  norvane::vector::VectorStore store(dir);
  store.load();
  // Every insert also rewrites the small collection list (its count changes): a second
  // index holding one vector shows that fixed part of an insert, beside the big save.
  if (!store.create_index("small", kDim, "cosine") || !store.insert_vector("small", "0", data[0], std::nullopt)) {
    std::abort();
  }
  // The part of a save that is the writer's own: the text of an index of the same size.
  std::vector<double> compose_ms;
  {
    HnswIndex index("cosine", kDim);
    for (size_t i = 0; i < count; ++i) (void)index.insert(std::to_string(i), data[i]);
    for (size_t round = 0; round < rounds; ++round) {
      const auto start = Clock::now();
      const std::string text = norvane::vector::index_file_json(index, "{}");
      compose_ms.push_back(seconds_since(start) * 1e3);
      if (text.empty()) std::abort();
    }
  }
  const std::string file = (dir / "_vector_bench.json").string();
  const std::string copy = (dir / "reference.json").string();
  std::vector<double> save_ms, reference_ms, fixed_ms, save_cpu, reference_cpu, fixed_cpu;
  size_t bytes = 0;
  for (size_t round = 0; round < rounds; ++round) {
    const auto& vector = data[(count + round) % data.size()];
    auto start = Clock::now();
    double cpu = thread_cpu_ms();
    if (!store.insert_vector("small", "0", vector, std::nullopt)) std::abort();
    fixed_cpu.push_back(thread_cpu_ms() - cpu);
    fixed_ms.push_back(seconds_since(start) * 1e3);
    // An insert of a new vector, with the store's save of the whole file.
    start = Clock::now();
    cpu = thread_cpu_ms();
    if (!store.insert_vector("bench", "extra" + std::to_string(round), vector, std::nullopt)) std::abort();
    save_cpu.push_back(thread_cpu_ms() - cpu);
    save_ms.push_back(seconds_since(start) * 1e3);
    // The floor: the same bytes written to a temporary file and renamed.
    const std::string text = norvane::util::read_whole_file(file).value();
    bytes = text.size();
    start = Clock::now();
    cpu = thread_cpu_ms();
    if (!norvane::util::write_file_atomic(copy, text)) std::abort();
    reference_cpu.push_back(thread_cpu_ms() - cpu);
    reference_ms.push_back(seconds_since(start) * 1e3);
  }
  fs::remove_all(dir);
  const double whole = median(save_ms), fixed = median(fixed_ms), floor = median(reference_ms);
  const double ours = whole - fixed;
  std::printf("%6zu vectors  file %5.1f MB  insert %7.2f ms, of which list file and small index %5.2f ms:"
              " save %7.2f ms (%5.0f MB/s)  write+rename %7.2f ms (%5.0f MB/s)  %.2fx  (text alone %.2f ms)\n",
              count, bytes / 1e6, whole, fixed, ours, bytes / 1e3 / ours, floor, bytes / 1e3 / floor, ours / floor,
              median(compose_ms));
  const double cpu_ours = median(save_cpu) - median(fixed_cpu), cpu_floor = median(reference_cpu);
  std::printf("%6s cpu time: insert %.2f ms, list file and small index %.2f ms: save %.2f ms, write+rename %.2f ms"
              "  %.2fx\n",
              "", median(save_cpu), median(fixed_cpu), cpu_ours, cpu_floor, cpu_ours / cpu_floor);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rounds = argc > 1 ? std::max<size_t>(1, std::strtoul(argv[1], nullptr, 10)) : 5;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::mt19937 random(2024);
  std::normal_distribution<float> spread(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kDim));
  for (auto& c : centres) {
    for (auto& x : c) x = spread(random);
  }
  const auto data = clustered(kCount, random, centres);
  const auto queries = clustered(kQueries, random, centres);
  std::printf("%zu vectors, dim %zu, %zu clusters, %zu queries, k %zu, M 16, ef_construction 200, ef 50\n\n", kCount,
              kDim, kClusters, kQueries, kK);
  const std::string part = argc > 2 ? argv[2] : "";
  if (part != "saves") {
    for (const char* metric : {"cosine", "euclidean"}) compare_search(metric, data, queries, rounds);
  }
  if (part == "search") return 0;
  std::printf("store saves (median of %zu, each beside the plain write of the same bytes)\n", 2 * rounds + 1);
  for (size_t count : {size_t{2000}, size_t{10000}, size_t{20000}}) measure_saves(data, count, 2 * rounds + 1);
  return 0;
}
