// What this machine charges for the two things the record benchmarks are bound by, with no
// database code in the way: writing 4096-byte pages through the kernel and forcing them to
// disk, and reading one cache line from a random page of a large, warm file mapping.
//   bench_machine_floor_bench writes DIR [pages] [rounds]
//       one round writes `pages` pages (default 3200, about what a flush writes at 100,000
//       records) with one pwrite each into a 100 MiB file, then fdatasyncs: at scattered
//       pages, at consecutive pages, and scattered in three parts with an fdatasync after
//       each (the flush's order: new pages, rewritten leaves, internal nodes)
//   bench_machine_floor_bench appends DIR [bytes,bytes...] [rounds]
//       one run of each size (default 27000 and 2900000: the constraints row holding 1,000
//       and 100,000 unique values) written with one pwrite at the end of a growing file, then
//       an fdatasync: what writing a row whole into new pages at every sync costs
//   bench_machine_floor_bench reads DIR [mib] [reads] [idle_s]
//       dependent reads of one cache line each at random pages of a file mapping of `mib`
//       MiB (default 400, the record leaves at 1,000,000 records) and of 4 MiB (the whole
//       tree at 10,000 records): the first pass (it maps the pages), warm passes, and one
//       pass after the process has left the mapping alone for `idle_s` seconds (default 30),
//       as gets do right after a long load
// Pin it to one CPU (taskset -c N), as the record benchmarks are.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr size_t kPage = 4096;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A scratch file filled with `bytes` and synced, removed again at the end.
class ScratchFile {
 public:
  ScratchFile(const fs::path& path, size_t bytes) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd_ < 0) fail("open");
    const std::vector<char> chunk(1 << 20, 'f');
    for (size_t at = 0; at < bytes; at += chunk.size()) {
      if (::pwrite(fd_, chunk.data(), chunk.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(chunk.size()))
        fail("pwrite");
    }
    if (::fdatasync(fd_) != 0) fail("fdatasync");
  }
  ~ScratchFile() {
    ::close(fd_);
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  int fd() const { return fd_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

// A read-only shared mapping of a whole file, unmapped at the end.
class Mapping {
 public:
  Mapping(int fd, size_t bytes) : bytes_(bytes) {
    base_ = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (base_ == MAP_FAILED) fail("mmap");
  }
  ~Mapping() { ::munmap(base_, bytes_); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  const char* data() const { return static_cast<const char*>(base_); }

 private:
  void* base_ = nullptr;
  size_t bytes_ = 0;
};

void write_pages(int fd, const std::vector<uint32_t>& pages, size_t from, size_t to) {
  const std::vector<char> image(kPage, 'w');
  for (size_t i = from; i < to; ++i) {
    if (::pwrite(fd, image.data(), kPage, static_cast<off_t>(pages[i]) * static_cast<off_t>(kPage)) !=
        static_cast<ssize_t>(kPage))
      fail("pwrite");
  }
}

void force_to_disk(int fd) {
  if (::fdatasync(fd) != 0) fail("fdatasync");
}

void writes(const fs::path& dir, size_t pages, int rounds) {
  const size_t file_pages = 25'600;  // 100 MiB
  pages = std::min(pages, file_pages);
  ScratchFile file(dir / "machine-floor-writes.dat", file_pages * kPage);
  std::mt19937 rng(3);
  struct Way {
    const char* name;
    std::vector<double> write_ms, sync_ms;
  };
  Way ways[] = {{"scattered, one fdatasync", {}, {}},
                {"consecutive, one fdatasync", {}, {}},
                {"scattered, three fdatasyncs", {}, {}}};
  for (int round = 0; round < rounds; ++round) {
    for (int w = 0; w < 3; ++w) {
      std::vector<uint32_t> at(pages);
      if (w == 1) {
        const uint32_t first = static_cast<uint32_t>(rng() % (file_pages - pages));
        for (size_t i = 0; i < pages; ++i) at[i] = first + static_cast<uint32_t>(i);
      } else {
        for (auto& p : at) p = static_cast<uint32_t>(rng() % file_pages);
        std::sort(at.begin(), at.end());  // the flush writes in page order, too
      }
      double write_ms = 0, sync_ms = 0;
      const int parts = w == 2 ? 3 : 1;
      for (int part = 0; part < parts; ++part) {
        const size_t from = pages * static_cast<size_t>(part) / static_cast<size_t>(parts);
        const size_t to = pages * static_cast<size_t>(part + 1) / static_cast<size_t>(parts);
        auto t = Clock::now();
        write_pages(file.fd(), at, from, to);
        write_ms += ms_since(t);
        t = Clock::now();
        force_to_disk(file.fd());
        sync_ms += ms_since(t);
      }
      ways[w].write_ms.push_back(write_ms);
      ways[w].sync_ms.push_back(sync_ms);
    }
  }
  std::printf("%zu pages of 4096 bytes, median of %d rounds\n", pages, rounds);
  for (const auto& w : ways) {
    const double write_ms = median(w.write_ms), sync_ms = median(w.sync_ms);
    std::printf("%-28s writes %7.2f ms  fdatasync %7.2f ms  total %7.2f ms  (%.1f us a page)\n", w.name, write_ms,
                sync_ms, write_ms + sync_ms, (write_ms + sync_ms) * 1000 / static_cast<double>(pages));
  }
}

void appends(const fs::path& dir, const std::vector<size_t>& sizes, int rounds) {
  const fs::path path = dir / "machine-floor-appends.dat";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fail("open");
  std::vector<std::vector<double>> ms(sizes.size());
  off_t end = 0;
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::vector<char> run(sizes[i], 'a');
      const auto t = Clock::now();
      if (::pwrite(fd, run.data(), run.size(), end) != static_cast<ssize_t>(run.size())) fail("pwrite");
      force_to_disk(fd);
      ms[i].push_back(ms_since(t));
      end += static_cast<off_t>(run.size());
    }
  }
  ::close(fd);
  std::error_code ignored;
  fs::remove(path, ignored);
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::printf("%10zu bytes appended, then fdatasync: %7.2f ms (median of %d)\n", sizes[i], median(ms[i]), rounds);
  }
}

// Average time of one dependent read at a random page of the mapping.
double read_ns(const char* base, size_t pages, int reads, std::mt19937& rng) {
  uint64_t carry = 0;
  const auto t = Clock::now();
  for (int i = 0; i < reads; ++i) {
    const size_t page = rng() % pages;
    carry += *reinterpret_cast<const volatile uint64_t*>(base + page * kPage + (carry & 0xfc0));
  }
  const double ns = ms_since(t) * 1e6 / reads;
  if (carry == 1) std::puts("");  // keeps the reads
  return ns;
}

void reads(const fs::path& dir, size_t mib, int count, unsigned idle_s) {
  for (const size_t size : {mib, size_t{4}}) {
    const size_t bytes = size << 20;
    ScratchFile file(dir / "machine-floor-reads.dat", bytes);
    const Mapping map(file.fd(), bytes);
    std::mt19937 rng(5);
    std::vector<double> warm;
    const double first = read_ns(map.data(), bytes / kPage, count, rng);
    for (int pass = 0; pass < 5; ++pass) warm.push_back(read_ns(map.data(), bytes / kPage, count, rng));
    ::sleep(idle_s);
    const double after_idle = read_ns(map.data(), bytes / kPage, count, rng);
    std::printf("%5zu MiB mapping: first pass %7.0f ns a read, warm %7.0f ns (median of 5 passes), after %u s idle %7.0f ns\n",
                size, first, median(warm), idle_s, after_idle);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto number = [&](size_t i, long fallback) { return args.size() > i ? std::atol(args[i].c_str()) : fallback; };
  if (args.size() >= 2 && args[0] == "writes") {
    writes(args[1], static_cast<size_t>(number(2, 3200)), static_cast<int>(number(3, 7)));
  } else if (args.size() >= 2 && args[0] == "appends") {
    std::vector<size_t> sizes;
    for (size_t at = 0; args.size() > 2 && at < args[2].size();) {
      const size_t comma = std::min(args[2].find(',', at), args[2].size());
      sizes.push_back(std::stoul(args[2].substr(at, comma - at)));
      at = comma + 1;
    }
    if (sizes.empty()) sizes = {27'000, 2'900'000};
    appends(args[1], sizes, static_cast<int>(number(3, 21)));
  } else if (args.size() >= 2 && args[0] == "reads") {
    reads(args[1], static_cast<size_t>(number(2, 400)), static_cast<int>(number(3, 200'000)),
          static_cast<unsigned>(number(4, 30)));
  } else {
    std::fprintf(stderr, "usage: %s writes DIR [pages] [rounds] | appends DIR [bytes,...] [rounds] | reads DIR [mib] [reads] [idle_s]\n",
                 argv[0]);
    return 2;
  }
  return 0;
}
