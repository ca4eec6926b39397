// Working memory of the statement reads on one handle, kept from one call to the next: the
// first touch of a fresh page can cost far more than writing it (about 30 µs a page
// measured under virtualisation), and a JOIN's rows, index and answer cells otherwise come
// fresh from the kernel at every call once the allocator has given them back. Empty until
// first used; beyond 64 MiB it is given back after the read.
#pragma once
#include <memory>

namespace norvane::cli {

class ReadScratch {
 public:
  ReadScratch();
  ~ReadScratch();
  ReadScratch(const ReadScratch&) = delete;
  ReadScratch& operator=(const ReadScratch&) = delete;

  struct Memory;  // the readers' own
  // The memory, emptied for a new read.
  Memory& memory();
  void release_if_large();

 private:
  std::unique_ptr<Memory> memory_;
};

}  // namespace norvane::cli
