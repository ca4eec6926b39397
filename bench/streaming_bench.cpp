// Streaming against the plain-file floors, in one run:
//   1. publish 100,000 messages, through the store (payload parsed as the C interface does)
//      and through norvane_publish, against opening a file, appending the message's line and
//      closing it again for every message;
//   2. read them all back in polls of 100, through the store and through norvane_poll,
//      against reading the same lines from the log file (read whole, split at line feeds).
// The sides take turns (publish in chunks, reads in rounds) so all see the same machine
// load; read figures are the median of the rounds. Polls must cost what they return: the
// first and last tenth of one round's store polls are timed apart.
// Usage: bench_streaming_bench [messages]   (default 100000)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "norvane_db.h"
#include "streaming/stream_files.h"
#include "streaming/stream_store.h"
#include "util/atomic_file.h"
#include "util/json_reader.h"
#include "util/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using norvane::streaming::StreamStore;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds the payload of message i, with users cycling over 977 names; std::to_string prints the
// amount with six decimals, so message 3 reads {"order":3,"user":"user-3","amount":15.500000}.
std::string message_text(uint64_t i) {
  return "{\"order\":" + std::to_string(i) + ",\"user\":\"user-" + std::to_string(i % 977) +
         "\",\"amount\":" + std::to_string(12.5 + static_cast<double>(i % 100)) + "}";
}

// Takes its own copy and sorts it; with kRounds = 5 it returns the third smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  constexpr uint32_t kBatch = 100;
  constexpr int kRounds = 5;
  // A directory named after the process id, emptied first, so each run starts with no topic files.
  const auto dir = std::filesystem::temp_directory_path() / ("norvane_stream_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // The handle's database lives in host/, and its topic log is read back from host/_streaming
  // below, apart from the store's own _streaming directory.
  std::filesystem::create_directories(dir / "host");

  std::vector<std::string> texts;
  std::vector<std::string> lines;
  texts.reserve(count);
  lines.reserve(count);
  // Lines are encoded once, untimed, with the store's own line writer and a fixed timestamp, so
  // the plain-file floor appends the same bytes the store does.
  for (uint64_t i = 0; i < count; ++i) {
    texts.push_back(message_text(i));
    std::string line;
    norvane::streaming::append_message_line(line, {i, 1700000000000, std::nullopt, texts.back()});
    lines.push_back(std::move(line));
  }

  StreamStore store(dir / "_streaming");
  store.load();
  if (!store.create_topic("orders", 1, "0")) fail("create_topic failed");
  NorvaneHandle* handle = norvane_open((dir / "host" / "bench.nvx").string().c_str());
  if (handle == nullptr || norvane_create_topic(handle, "orders", 1, 0) != 0) fail("norvane_create_topic failed");
  const std::string plain_path = (dir / "plain.ndjson").string();

  double store_publish = 0, export_publish = 0, floor_publish = 0;
  // The three sides take turns every 10,000 messages so drifting machine load falls on all of
  // them; the last chunk is cut short by std::min.
  constexpr uint64_t kChunk = 10'000;
  for (uint64_t from = 0; from < count; from += kChunk) {
    const uint64_t to = std::min(count, from + kChunk);
    auto start = Clock::now();
    for (uint64_t i = from; i < to; ++i) {
      // Parsing stays inside the timed loop because the C interface has to parse the text too.
      auto payload = norvane::util::parse_json(texts[i]);
      if (!payload || !store.publish("orders", std::move(*payload))) fail("publish failed");
    }
    store_publish += seconds_since(start);
    start = Clock::now();
    for (uint64_t i = from; i < to; ++i) {
      // The returned offset string is owned by the caller and must go back through
      // norvane_free_string.
      char* offset = norvane_publish(handle, "orders", texts[i].c_str());
      if (offset == nullptr) fail("norvane_publish failed");
      norvane_free_string(offset);
    }
    export_publish += seconds_since(start);
    start = Clock::now();
    for (uint64_t i = from; i < to; ++i) {
      // The floor opens, appends and closes for every message; UniqueFd closes the file at the end
      // of each iteration.
      norvane::util::UniqueFd fd(::open(plain_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
      if (!fd || !norvane::util::write_all(fd.get(), lines[i])) fail("plain append failed");
    }
    floor_publish += seconds_since(start);
  }

  // Reading back: each round reads every message once per side.
  const std::string log_path = (dir / "host" / "_streaming" / "_stream_orders.ndjson").string();
  std::vector<double> store_reads, export_reads, floor_reads;
  double first_tenth = 0, last_tenth = 0;
  // Ceiling division: 100,000 messages make 1,000 polls, and 1,050 would make 11.
  const size_t polls = (count + kBatch - 1) / kBatch;
  // At least one poll, so very small counts still time something; 1,000 polls give 100 per tenth.
  const size_t tenth = std::max<size_t>(polls / 10, 1);
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    uint64_t next = 0, received = 0;
    for (size_t p = 0; p < polls; ++p) {
      const auto poll_start = Clock::now();
      auto result = store.poll("orders", next, std::nullopt, kBatch);
      // Only round 0 is split up. If a poll's cost grows with its offset, the last tenth shows a
      // higher figure per poll than the first.
      if (round == 0 && p < tenth) first_tenth += seconds_since(poll_start);
      if (round == 0 && p >= polls - tenth) last_tenth += seconds_since(poll_start);
      // Exactly `polls` batches must cover every message, so an empty batch before the end counts
      // as a failure.
      if (!result || result->messages.empty()) fail("poll failed");
      received += result->messages.size();
      next = result->resume_offset;
    }
    store_reads.push_back(seconds_since(start));
    if (received != count) fail("store polls missed messages");

    // A fresh subscription from the earliest offset each round reads everything again; the answer
    // carries the subscription id after a colon.
    char* subscribed = norvane_subscribe(handle, "orders", nullptr, "earliest");
    if (subscribed == nullptr) fail("norvane_subscribe failed");
    const uint64_t id = std::strtoull(std::strchr(subscribed, ':') + 1, nullptr, 10);
    norvane_free_string(subscribed);
    start = Clock::now();
    size_t bytes = 0;
    for (size_t p = 0; p < polls; ++p) {
      char* text = norvane_poll(handle, id, kBatch);
      if (text == nullptr) fail("norvane_poll failed");
      bytes += std::strlen(text);
      norvane_free_string(text);
    }
    export_reads.push_back(seconds_since(start));
    // Each message text is at least 45 bytes, so fewer than 40 bytes per message means the polls
    // returned fewer than all of them.
    if (bytes < count * 40) fail("norvane_poll returned too little");

    start = Clock::now();
    // The floor only reads the file and finds line feeds, with no parsing, giving the least a
    // reader of this log could do.
    auto file = norvane::util::read_whole_file(log_path);
    if (!file) fail("reading the log failed");
    uint64_t line_count = 0;
    // memchr returns null after the last line feed, which ends the loop; ++p steps past the feed
    // just found.
    for (const char* p = file->data(); (p = static_cast<const char*>(std::memchr(p, '\n', file->data() + file->size() - p)));
         ++p) {
      ++line_count;
    }
    floor_reads.push_back(seconds_since(start));
    // One line per message shows the handle's log holds exactly what was published.
    if (line_count != count) fail("log has the wrong number of lines");
  }
  norvane_close(handle);
  std::filesystem::remove_all(dir);

  // Rates are messages over seconds. Each ratio is floor time over norvane time, so a figure above
  // 1x means norvane beat the floor.
  const double n = static_cast<double>(count);
  std::printf("messages: %llu, polls of %u, read rounds: %d (median)\n", static_cast<unsigned long long>(count), kBatch,
              kRounds);
  std::printf("%-44s %14s %14s %8s\n", "", "norvane", "floor", "ratio");
  std::printf("%-44s %14.0f %14.0f %7.2fx\n", "publish, store, msgs/s", n / store_publish, n / floor_publish,
              floor_publish / store_publish);
  std::printf("%-44s %14.0f %14.0f %7.2fx\n", "publish, norvane_publish, msgs/s", n / export_publish,
              n / floor_publish, floor_publish / export_publish);
  std::printf("%-44s %14.0f %14.0f %7.2fx\n", "read, store polls, msgs/s", n / median(store_reads),
              n / median(floor_reads), median(floor_reads) / median(store_reads));
  std::printf("%-44s %14.0f %14.0f %7.2fx\n", "read, norvane_poll, msgs/s", n / median(export_reads),
              n / median(floor_reads), median(floor_reads) / median(export_reads));
  // Seconds summed over the tenth, converted to microseconds per poll.
  std::printf("%-44s %14.2f\n", "first tenth of store polls, us/poll", first_tenth * 1e6 / tenth);
  std::printf("%-44s %14.2f\n", "last tenth of store polls, us/poll", last_tenth * 1e6 / tenth);
  return 0;
}
