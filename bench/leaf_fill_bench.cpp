// How full the tree's pages are after a load, and what that costs and buys: leaf fill
// (entries per leaf and body bytes in use) for postings and records, internal node fill,
// file size, load time with the pages the flushes wrote per 1000 inserts, one-word search
// times for a common and a rare word, and the page file's and double-write file's sizes
// after a clean close.
//   bench_leaf_fill_bench [rows] [package-index-file...]
// Loads `rows` (default 100000) documents of bench_records_bench and of
// bench_record_speed_bench, each into a database of its own, then each given Debian
// package index (paragraphs of "Field: value" lines, e.g. /var/lib/dpkg/status) into one
// more, one record per package. Pin it to one CPU (taskset -c N).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "documents.h"
#include "io/mmap_file.h"
#include "tools/tree_shape.h"
#include "storage/database/database.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using norvane::storage::Database;
namespace btree = norvane::storage::btree;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Counts the pages the flushes write, and of them the tree pages overwritten in place
// (pages the file held at an earlier sync), which the flush also copies to the
// double-write file first: those cost two writes.
class WriteCounter : public norvane::io::PageWriteObserver {
 public:
  explicit WriteCounter(uint32_t synced_pages) : synced_pages_(synced_pages) {}
  norvane::io::IoResult<void> before_write(uint32_t page, std::span<const uint8_t>) override {
    ++pages;
    if (page != 0 && page < synced_pages_) ++in_place;
    return {};
  }
  void after_flush(uint32_t, uint32_t count) override { synced_pages_ = count; }
  uint64_t pages = 0;
  uint64_t in_place = 0;

 private:
  uint32_t synced_pages_;  // the file's pages at the last sync
};

std::string family(std::string_view first_key) {
  if (first_key.starts_with("_sys_metadata:_fts:")) return "postings";
  if (first_key.starts_with("_sys")) return "engine";
  return "records";
}

// One database, loaded, surveyed and searched.
void run(const std::string& name, const fs::path& dir, const std::string& table, const std::vector<json>& docs,
         const std::vector<std::string>& words) {
  const fs::path path = dir / (name + ".nvx");
  auto created = Database::create(path.string());
  if (!created) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), created.error().to_string().c_str());
    std::exit(1);
  }
  auto& db = **created;
  WriteCounter counter(db.file().page_count());
  db.file().set_observer(&counter);
  if (auto made = db.create_table(table); !made) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), made.error().to_string().c_str());
    std::exit(1);
  }
  const auto start = Clock::now();
  for (const auto& doc : docs) {
    if (auto id = db.insert(table, doc); !id) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), id.error().to_string().c_str());
      std::exit(1);
    }
  }
  if (auto synced = db.sync(); !synced) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), synced.error().to_string().c_str());
    std::exit(1);
  }
  const double load = seconds_since(start);
  db.file().set_observer(nullptr);
  auto shape = btree::survey_tree(db.file(), db.tree().root_page(), family);
  if (!shape) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), shape.error().to_string().c_str());
    std::exit(1);
  }
  std::printf(
      "%s: %zu records, file %.1f MB, load %.2f s (%.0f inserts/s), %.1f pages written per 1000 inserts (%.1f of them "
      "in place)\n",
      name.c_str(), docs.size(), static_cast<double>(fs::file_size(path)) / 1e6, load,
      static_cast<double>(docs.size()) / load, 1000.0 * static_cast<double>(counter.pages) / docs.size(),
      1000.0 * static_cast<double>(counter.in_place) / docs.size());
  for (const auto& [fam, fill] : shape->leaves_by_family) {
    std::printf("  %-9s %8lu leaves %6.1f entries/leaf %5.1f%% bytes\n", fam.c_str(),
                static_cast<unsigned long>(fill.leaves), fill.entries_per_leaf(), 100 * fill.byte_fill());
  }
  std::printf("  internal  %8lu nodes  %6.1f keys/node, height %u\n", static_cast<unsigned long>(shape->internal_nodes),
              shape->keys_per_internal_node(), shape->height);
  for (const auto& word : words) {
    std::vector<double> times;
    size_t hits = 0;
    for (int i = 0; i < 15; ++i) {
      const auto t = Clock::now();
      hits = db.search(word).size();
      times.push_back(seconds_since(t) * 1000);
    }
    std::printf("  search %-12s %7zu hits %9.3f ms (median of 15)\n", word.c_str(), hits, median(times));
  }
  created->reset();
  std::printf("  after a clean close: file %.1f MB, double-write file %.2f MB\n",
              static_cast<double>(fs::file_size(path)) / 1e6,
              static_cast<double>(fs::file_size(path.string() + ".dwb")) / 1e6);
}

// Paragraphs of "Field: value" lines (continuation lines start with a blank) as objects.
std::vector<json> package_records(const std::vector<std::string>& files) {
  std::vector<json> out;
  for (const auto& file : files) {
    std::ifstream in(file);
    json record = json::object();
    std::string line, field;
    auto finish = [&] {
      if (!record.empty()) out.push_back(std::move(record));
      record = json::object();
    };
    while (std::getline(in, line)) {
      if (line.empty()) {
        finish();
      } else if (line[0] == ' ' || line[0] == '\t') {
        if (!field.empty()) record[field] = record[field].get<std::string>() + "\n" + line.substr(1);
      } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        field = line.substr(0, colon);
        const auto value = line.find_first_not_of(' ', colon + 1);
        record[field] = value == std::string::npos ? std::string() : line.substr(value);
      }
    }
    finish();
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 100000;
  if (argc > 1) rows = std::atoi(argv[1]);
  std::vector<std::string> package_files(argv + std::min(argc, 2), argv + argc);
  const fs::path dir = fs::temp_directory_path() / ("norvane-leaf-fill-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::vector<json> docs;
  std::mt19937 rng(7);
  for (int i = 0; i < rows; ++i) docs.push_back(json::parse(norvane::bench::records_document(i, rng)));
  run("records_bench documents", dir, "users", docs, {"river", "meadow"});

  docs.clear();
  const norvane::bench::SyllableWords words;
  rng.seed(1);
  for (int i = 0; i < rows; ++i) docs.push_back(json::parse(norvane::bench::syllable_document(i, words, rng)));
  run("record_speed_bench documents", dir, "users", docs, {words.at(0), words.at(40), words.at(6000)});

  if (!package_files.empty()) {
    run("package index", dir, "packages", package_records(package_files), {"debian", "library", "zstd"});
  }
  fs::remove_all(dir);
  return 0;
}
