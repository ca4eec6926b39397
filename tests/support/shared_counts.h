// Counters a test process shares with the processes it forks (an anonymous shared
// mapping): each side reads and adds through std::atomic_ref.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace norvane::testing {

class SharedCounts {
 public:
  static constexpr size_t kCounts = 512;

  SharedCounts() : memory_(::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) {}
  ~SharedCounts() {
    if (memory_ != MAP_FAILED) ::munmap(memory_, kBytes);
  }
  SharedCounts(const SharedCounts&) = delete;
  SharedCounts& operator=(const SharedCounts&) = delete;

  // Counter `i` (below kCounts), zero at first.
  uint64_t& at(size_t i) const {
    if (memory_ == MAP_FAILED || i >= kCounts) std::abort();
    return static_cast<uint64_t*>(memory_)[i];
  }

 private:
  static constexpr size_t kBytes = kCounts * sizeof(uint64_t);
  void* memory_;
};

}  // namespace norvane::testing
