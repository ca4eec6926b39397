// PageWriteFaults: a page-write observer for crash tests, built into the tests' support
// library (the shipped library only offers the observer hook). It can stop the flush after
// its k-th write (every later write fails with an I/O error), and it journals the page
// writes made since each page was last flushed, so that a power cut can be simulated:
// `power_cut_image` gives the file as the disk would hold it if every unflushed write
// were lost except a chosen subset.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "io/mmap_file.h"

namespace norvane::testing {

class PageWriteFaults : public io::PageWriteObserver {
 public:
  // Starts journalling against the file's current bytes, taken as durable.
  explicit PageWriteFaults(const io::MmapFile& file);

  // Writes after the `k`-th one (counting from this call) fail; nullopt lifts the stop.
  void stop_after(std::optional<uint64_t> k);
  uint64_t writes_seen() const { return writes_; }
  // Page writes not yet made durable, in write order (their sequence numbers).
  uint64_t unflushed_writes() const { return pending_.size(); }

  // The file's bytes after a power cut now: each page holds the image of its last kept
  // unflushed write, or else its last durable image. `keep(i)` decides for the i-th
  // unflushed write (0-based, in write order).
  std::string power_cut_image(const std::function<bool(uint64_t)>& keep) const;

  io::IoResult<void> before_write(uint32_t page, std::span<const uint8_t> image) override;
  void after_flush(uint32_t first, uint32_t count) override;

 private:
  struct PendingWrite {
    uint32_t page;
    std::string image;
  };
  const io::MmapFile* file_;
  std::optional<uint64_t> stop_after_;
  uint64_t writes_ = 0;
  uint64_t writes_since_stop_set_ = 0;
  std::map<uint32_t, std::string> durable_;  // pages with unflushed writes: last durable image
  std::vector<PendingWrite> pending_;
};

}  // namespace norvane::testing
