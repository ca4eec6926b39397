// One handle shared by eight threads: reads (gets, searches, statements) and writes run
// side by side and every answer stays exact. Also built under ThreadSanitizer in CI.
#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "ffi/ffi_fixture.h"

namespace {

using SharedHandle = FfiTest;

constexpr int kSeeded = 100;
constexpr int kThreads = 8;
constexpr int kRounds = 60;

std::string document(int n) {
  return R"({"bio":"runner number )" + std::to_string(n) + R"( likes running dogs","n":)" + std::to_string(n) + "}";
}
std::string stored(const std::string& table, int n) {
  return R"({"_id":")" + table + "_" + std::to_string(n) + R"(","bio":"runner number )" + std::to_string(n) +
         R"( likes running dogs","n":)" + std::to_string(n) + "}";
}

TEST_F(SharedHandle, EightThreadsReadAndWriteThroughOneHandle) {
  NorvaneHandle* h = norvane_open(path("shared.nvx").c_str());
  ASSERT_NE(h, nullptr);
  for (int n = 1; n <= kSeeded; ++n) ASSERT_EQ(take(norvane_insert(h, "t", document(n).c_str())), "t_" + std::to_string(n));

  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) {
    threads.emplace_back([&, id] {
      std::string& failure = failures[id];
      const std::string own_table = fmt::format("w{}", id);
      for (int round = 0; round < kRounds && failure.empty(); ++round) {
        const int n = 1 + (id * 37 + round * 11) % kSeeded;
        const std::string key = "t_" + std::to_string(n);
        if (const std::string got = take(norvane_get(h, "t", key.c_str())); got != stored("t", n)) {
          failure = "get " + key + ": " + got;
        }
        // Searches stem every word of the query: the stemmer is shared by the handle.
        const std::string hits = take(norvane_search(h, nullptr, "runners running"));
        if (hits.find("\"t:t_1\"") == std::string::npos) failure = "search: " + hits;
        const std::string select = "SELECT * FROM t WHERE n = " + std::to_string(n);
        const std::string rows = take(norvane_query(h, select.c_str()));
        if (rows != R"({"count":1,"ok":true,"rows":[)" + stored("t", n) + "]}") failure = "query: " + rows;
        // Each thread also writes its own table, so writes interleave with the reads.
        const std::string written = take(norvane_insert(h, own_table.c_str(), document(round + 1).c_str()));
        if (written != own_table + "_" + std::to_string(round + 1)) failure = "insert: " + written;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int id = 0; id < kThreads; ++id) EXPECT_EQ(failures[id], "") << "thread " << id;
  for (int id = 0; id < kThreads; ++id) {
    EXPECT_EQ(norvane_count(h, fmt::format("w{}", id).c_str()), kRounds) << id;
  }
  norvane_close(h);
}

}  // namespace
