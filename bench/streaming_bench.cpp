// Streaming store: 100,000 published messages, compared with appending the same lines to
// a plain file (one write per line), then every message polled back in batches of 100.
// Polls must cost what they return: the first and the last tenth of the batches are timed
// apart, and their per-poll times should match however long the topic is.
// Usage: bench_streaming_bench [messages]   (default 100000)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "streaming/stream_files.h"
#include "streaming/stream_store.h"
#include "util/atomic_file.h"
#include "util/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using norvane::streaming::StreamStore;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

nlohmann::json payload_of(uint64_t i) {
  return nlohmann::json{{"order", i}, {"user", "user-" + std::to_string(i % 977)}, {"amount", 12.5 + (i % 100)}};
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  constexpr size_t kBatch = 100;
  const auto dir = std::filesystem::temp_directory_path() / ("norvane_stream_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);

  StreamStore store(dir / "_streaming");
  store.load();
  if (!store.create_topic("orders", 1, "0")) return 1;
  norvane::util::UniqueFd plain(::open((dir / "plain.ndjson").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!plain) return 1;

  // Publish and plain appends take turns in chunks so both see the same machine load.
  double publish_seconds = 0;
  double append_seconds = 0;
  constexpr uint64_t kChunk = 10'000;
  for (uint64_t from = 0; from < count; from += kChunk) {
    const uint64_t to = std::min(count, from + kChunk);
    auto start = Clock::now();
    for (uint64_t i = from; i < to; ++i) {
      if (!store.publish("orders", payload_of(i))) return 1;
    }
    publish_seconds += seconds_since(start);
    start = Clock::now();
    for (uint64_t i = from; i < to; ++i) {
      std::string line;
      norvane::streaming::append_message_line(line, {i, 1700000000000, std::nullopt, payload_of(i)});
      if (!norvane::util::write_all(plain.get(), line)) return 1;
    }
    append_seconds += seconds_since(start);
  }

  const size_t polls = (count + kBatch - 1) / kBatch;
  const size_t tenth = std::max<size_t>(polls / 10, 1);
  double first_tenth = 0;
  double last_tenth = 0;
  uint64_t next = 0;
  uint64_t received = 0;
  const auto all_start = Clock::now();
  for (size_t p = 0; p < polls; ++p) {
    const auto start = Clock::now();
    auto result = store.poll("orders", next, std::nullopt, kBatch);
    const double took = seconds_since(start);
    if (!result || result->messages.empty()) return 1;
    received += result->messages.size();
    next = result->resume_offset;
    if (p < tenth) first_tenth += took;
    if (p >= polls - tenth) last_tenth += took;
  }
  const double poll_seconds = seconds_since(all_start);
  std::filesystem::remove_all(dir);

  std::printf("messages: %llu, polls of %zu: %zu\n", static_cast<unsigned long long>(count), kBatch, polls);
  std::printf("%-40s %12.0f\n", "publish, messages per second", count / publish_seconds);
  std::printf("%-40s %12.0f\n", "plain file append, lines per second", count / append_seconds);
  std::printf("%-40s %12.2f\n", "publish time / plain append time", publish_seconds / append_seconds);
  std::printf("%-40s %12.3f\n", "all polls, milliseconds", poll_seconds * 1e3);
  std::printf("%-40s %12.2f\n", "first tenth of polls, microseconds/poll", first_tenth * 1e6 / tenth);
  std::printf("%-40s %12.2f\n", "last tenth of polls, microseconds/poll", last_tenth * 1e6 / tenth);
  return received == count ? 0 : 1;
}
