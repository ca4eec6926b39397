// Vector index benchmark against hnswlib in the same run: 20,000 vectors of dimension 128
// drawn from 50 Gaussian clusters, 1,000 queries, k = 10, M 16, ef_construction 200,
// ef 50. Reports build time (without file writes), queries per second and recall@10
// against brute force, for the cosine and Euclidean metrics; then measures the store's
// per-insert rewrite of the index file at 2,000 vectors and extrapolates it to 20,000.
#include <chrono>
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
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <hnswlib/hnswlib.h>
#pragma GCC diagnostic pop

#include "vector/hnsw_index.h"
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

struct Figures {
  double build_seconds;
  double qps;
  double recall;
};

Figures run_ours(const char* metric, const std::vector<std::vector<float>>& data,
                 const std::vector<std::vector<float>>& queries, const std::vector<std::set<size_t>>& truth) {
  HnswIndex index(metric, kDim);
  std::vector<std::string> ids;
  for (size_t i = 0; i < data.size(); ++i) ids.push_back(std::to_string(i));
  auto start = Clock::now();
  for (size_t i = 0; i < data.size(); ++i) {
    if (!index.insert(ids[i], data[i])) std::abort();
  }
  const double build = seconds_since(start);
  size_t matched = 0;
  std::vector<std::vector<norvane::vector::ScoredId>> results(queries.size());
  start = Clock::now();
  for (size_t q = 0; q < queries.size(); ++q) results[q] = index.search(queries[q], kK);
  const double search = seconds_since(start);
  for (size_t q = 0; q < queries.size(); ++q) {
    for (const auto& hit : results[q]) matched += truth[q].count(std::stoul(hit.id));
  }
  return {build, queries.size() / search, double(matched) / (queries.size() * kK)};
}

Figures run_hnswlib(bool cosine, const std::vector<std::vector<float>>& data,
                    const std::vector<std::vector<float>>& queries, const std::vector<std::set<size_t>>& truth) {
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
  hnswlib::HierarchicalNSW<float> index(space.get(), data.size(), 16, 200);
  auto start = Clock::now();
  for (size_t i = 0; i < base.size(); ++i) index.addPoint(base[i].data(), i);
  const double build = seconds_since(start);
  index.setEf(50);
  std::vector<std::vector<size_t>> results(probes.size());
  start = Clock::now();
  for (size_t q = 0; q < probes.size(); ++q) {
    auto heap = index.searchKnn(probes[q].data(), kK);
    while (!heap.empty()) {
      results[q].push_back(heap.top().second);
      heap.pop();
    }
  }
  const double search = seconds_since(start);
  size_t matched = 0;
  for (size_t q = 0; q < probes.size(); ++q) {
    for (size_t id : results[q]) matched += truth[q].count(id);
  }
  return {build, probes.size() / search, double(matched) / (probes.size() * kK)};
}

void print(const char* who, const char* metric, const Figures& f) {
  std::printf("%-8s %-9s build %7.2f s   %9.0f queries/s   recall@10 %.4f\n", who, metric, f.build_seconds, f.qps,
              f.recall);
}

void measure_file_rewrite(const std::vector<std::vector<float>>& data) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vector_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  constexpr size_t kStoreCount = 2000;
  constexpr size_t kTail = 100;
  double in_memory = 0;
  {
    HnswIndex index("cosine", kDim);
    const auto start = Clock::now();
    for (size_t i = 0; i < kStoreCount; ++i) (void)index.insert(std::to_string(i), data[i]);
    in_memory = seconds_since(start);
  }
  norvane::vector::VectorStore store(dir);
  store.load();
  (void)store.create_index("bench", kDim, "cosine");
  auto start = Clock::now();
  double tail_seconds = 0;
  for (size_t i = 0; i < kStoreCount; ++i) {
    if (i == kStoreCount - kTail) tail_seconds = seconds_since(start);
    if (!store.insert_vector("bench", std::to_string(i), data[i], std::nullopt)) std::abort();
  }
  const double total = seconds_since(start);
  tail_seconds = total - tail_seconds;
  const auto file_bytes = fs::file_size(dir / "_vector_bench.json");
  fs::remove_all(dir);
  // Each insert rewrites the whole file, so its cost grows with the index: per insert
  // about c * n, in total about c * N^2 / 2.
  const double per_insert_at_2000 = tail_seconds / kTail;
  const double c = per_insert_at_2000 / kStoreCount;
  const double extrapolated = c * double(kCount) * double(kCount) / 2.0;
  std::printf("\nstore inserts with file rewrite: %zu vectors in %.2f s (in memory alone %.2f s)\n", kStoreCount, total,
              in_memory);
  std::printf("  file at %zu vectors: %.1f MB; one insert there: %.1f ms\n", kStoreCount, file_bytes / 1e6,
              per_insert_at_2000 * 1e3);
  std::printf("  extrapolated to %zu inserts: one insert at the end %.0f ms, all rewrites together ~%.0f s (%.1f h)\n",
              kCount, per_insert_at_2000 * 10 * 1e3, extrapolated, extrapolated / 3600);
}

}  // namespace

int main() {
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
  for (const char* metric : {"cosine", "euclidean"}) {
    const bool cosine = std::string(metric) == "cosine";
    const auto truth = brute_force(data, queries, *DistanceMetric::parse(metric));
    const Figures ours = run_ours(metric, data, queries, truth);
    const Figures peer = run_hnswlib(cosine, data, queries, truth);
    print("norvane", metric, ours);
    print("hnswlib", metric, peer);
    std::printf("  search speed vs hnswlib: %.2fx\n", ours.qps / peer.qps);
  }
  measure_file_rewrite(data);
  return 0;
}
