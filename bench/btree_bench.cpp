// B-tree benchmark: random-order inserts of keys like "t:t_123" with 100-byte values, random
// gets, and a prefix scan of about 1% of the keys, at 10,000 and 1,000,000 keys. Gets per
// second at the large size should stay at least half of those at the small size.
//   bench_btree_bench [directory for the database files] [large key count]
// Inserts land in the page cache; a flush every 1,000 inserts (as the database's sync policy
// does) writes them out, so inserts/s includes the file system's write and sync cost.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "io/mmap_file.h"
#include "storage/btree/paged_btree.h"

namespace {

using namespace norvane;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Figures {
  double inserts_per_s = 0;
  double gets_per_s = 0;
  uint32_t pages_per_get = 0;
  double scan_ms = 0;
  size_t scanned = 0;
  uint64_t file_bytes = 0;
};

Figures run(const std::filesystem::path& dir, int keys) {
  const auto path = dir / ("btree_bench_" + std::to_string(::getpid()) + "_" + std::to_string(keys) + ".nvx");
  std::filesystem::remove(path);
  auto created = io::MmapFile::create(path.string());
  if (!created) {
    std::fprintf(stderr, "create %s: %s\n", path.c_str(), created.error().message.c_str());
    std::exit(1);
  }
  auto file = std::make_unique<io::MmapFile>(std::move(*created));
  storage::btree::PagedBTree tree;
  std::vector<int> order(keys);
  std::iota(order.begin(), order.end(), 0);
  std::mt19937_64 rng(42);
  std::shuffle(order.begin(), order.end(), rng);
  const std::string value(100, 'v');
  Figures f;

  auto start = Clock::now();
  int since_flush = 0;
  for (int i : order) {
    if (!tree.insert(*file, "t:t_" + std::to_string(i), value)) {
      std::fprintf(stderr, "insert failed\n");
      std::exit(1);
    }
    if (++since_flush == 1000 && !file->flush()) {
      std::fprintf(stderr, "flush failed\n");
      std::exit(1);
    }
    since_flush %= 1000;
  }
  if (!file->flush()) std::exit(1);
  f.inserts_per_s = keys / seconds_since(start);

  std::vector<std::string> probes;
  probes.reserve(keys);
  std::uniform_int_distribution<int> pick(0, keys - 1);
  for (int i = 0; i < keys; ++i) probes.push_back("t:t_" + std::to_string(pick(rng)));
  size_t found = 0;
  start = Clock::now();
  for (const auto& key : probes) {
    auto got = tree.get(*file, key);
    found += got && got->has_value();
  }
  f.gets_per_s = keys / seconds_since(start);
  if (found != probes.size()) std::fprintf(stderr, "only %zu of %zu keys found\n", found, probes.size());
  f.pages_per_get = tree.height();  // a lookup reads one page per level

  start = Clock::now();
  auto scanned = tree.scan_live_records(*file, "t:t_99");
  f.scan_ms = seconds_since(start) * 1000;
  f.scanned = scanned ? scanned->size() : 0;
  f.file_bytes = file->file_len();
  file.reset();
  std::filesystem::remove(path);
  return f;
}

void print(int keys, const Figures& f) {
  std::printf("%9d keys: %10.0f inserts/s  %10.0f gets/s  %u pages/get  scan 't:t_99' %zu keys (%.2f%%) in %.2f ms  file %.1f MB\n",
              keys, f.inserts_per_s, f.gets_per_s, f.pages_per_get, f.scanned, 100.0 * f.scanned / keys, f.scan_ms,
              f.file_bytes / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  const int large = argc > 2 ? std::atoi(argv[2]) : 1'000'000;
  const Figures small = run(dir, 10'000);
  print(10'000, small);
  const Figures big = run(dir, large);
  print(large, big);
  const double ratio = big.gets_per_s / small.gets_per_s;
  std::printf("gets/s at %d keys = %.2f x gets/s at 10000 keys (must be >= 0.50): %s\n", large, ratio,
              ratio >= 0.5 ? "ok" : "TOO SLOW");
  return ratio >= 0.5 ? 0 : 1;
}
