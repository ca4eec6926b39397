// What a crash test's workload was told, and when: each write of an item (the event index
// of the record at which the call that made it began, and the state it left) and each
// completed sync or close (the event index right after it, and every item's state then).
// From it, the states an item may show after a crash at any event: the one the last
// completed sync or close saw, or any written after it began and before the crash.
// Also the crash plans' shared pieces: a random subset of the writes not yet durable, a
// random tear, and how many images a trial opens.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "support/disk_record.h"

namespace norvane::testing {

template <class Key, class State>
class CrashHistory {
 public:
  using Snapshot = std::map<Key, State>;

  // A call that began at event `when` left `key` in `state`.
  void wrote(const Key& key, State state, uint64_t when) {
    now_[key] = state;
    writes_[key].emplace_back(when, std::move(state));
  }
  // A sync or close completed; `mark` is the event index right after it.
  void completed(uint64_t mark) { syncs_.emplace_back(mark, now_); }

  size_t completed_count() const { return syncs_.size(); }
  // The last sync or close completed before the event `at` (the first one when none was):
  // its mark and every item's state then.
  const std::pair<uint64_t, Snapshot>& last_completed(uint64_t at) const {
    size_t s = 0;
    for (size_t i = 0; i < syncs_.size(); ++i) {
      if (syncs_[i].first <= at) s = i;
    }
    return syncs_[s];
  }
  // The states `key` may show after a crash at `at` (`State{}` for an item the last
  // completed sync or close did not see).
  std::set<State> allowed(const Key& key, uint64_t at) const {
    const auto& [mark, states] = last_completed(at);
    std::set<State> out;
    const auto it = states.find(key);
    out.insert(it == states.end() ? State{} : it->second);
    if (const auto h = writes_.find(key); h != writes_.end()) {
      for (const auto& [when, state] : h->second) {
        if (when >= mark && when < at) out.insert(state);
      }
    }
    return out;
  }
  // Per item: (event index when the call began, the state it left), in order.
  const std::map<Key, std::vector<std::pair<uint64_t, State>>>& writes() const { return writes_; }

 private:
  Snapshot now_;
  std::map<Key, std::vector<std::pair<uint64_t, State>>> writes_;
  std::vector<std::pair<uint64_t, Snapshot>> syncs_;
};

// The fate of the writes not yet durable at a crash (`pending` of them): each kept or
// dropped at random, or, with `later_only`, all kept up to a random one and, of those from
// there, one to three torn and the others kept or dropped at random.
std::function<DiskRecord::Fate(uint64_t i, const DiskRecord::Event&)> random_subset(std::mt19937_64& rng,
                                                                                   uint64_t pending, bool later_only);

// Which 512-byte sectors of a torn write reach the disk: the first of each 4096-byte page
// always, one other of it never, the rest at random.
std::function<bool(uint64_t sector)> random_tear(std::mt19937_64& rng);

// How many images a trial opens: the number in the environment variable `variable`, else
// `default_count` (a quarter of it under AddressSanitizer).
uint64_t crash_image_count(const char* variable, uint64_t default_count);
// The size a trial runs at: the number in the environment variable `variable`, else `full`
// (divided by `sanitized_divisor` under AddressSanitizer, whose runs are slower).
uint64_t scaled_count(const char* variable, uint64_t full, uint64_t sanitized_divisor);
// Every how many crash points a trial that can crash at each point of its record checks: the
// number in the environment variable `variable`, else every point (1), or every
// `sanitized_stride`-th under AddressSanitizer, where the points a trial must always see
// (a step's end, the point after a sync) are checked besides.
uint64_t crash_point_stride(const char* variable, uint64_t sanitized_stride);

}  // namespace norvane::testing
