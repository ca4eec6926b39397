/*
 * Journals page writes between flushes: before_write saves a page's stored bytes on its first
 * unflushed write and queues every new image, after_flush forgets both for the flushed range, and
 * power_cut_image rebuilds the file from those pieces.
 */
#include "support/page_write_faults.h"

#include <algorithm>

namespace norvane::testing {

using io::IoError;
using io::IoResult;
using io::kPageSize;

PageWriteFaults::PageWriteFaults(const io::MmapFile& file) : file_(&file) {}

void PageWriteFaults::stop_after(std::optional<uint64_t> k) {
  stop_after_ = k;
  writes_since_stop_set_ = 0;
}

IoResult<void> PageWriteFaults::before_write(uint32_t page, std::span<const uint8_t> image) {
  // Once a stop is set, the first k writes pass and each later one fails without being counted or
  // journalled; stop_after(2) lets two through and fails the third.
  if (stop_after_ && writes_since_stop_set_ >= *stop_after_) {
    return std::unexpected(IoError::io("injected write failure"));
  }
  ++writes_;
  ++writes_since_stop_set_;
  // Only the first unflushed write of a page saves it, so the saved copy is the page as it stood
  // before any unflushed write.
  if (!durable_.contains(page)) {
    auto current = file_->stored_page(page);
    durable_.emplace(page, std::string(reinterpret_cast<const char*>(current.data()), current.size()));
  }
  pending_.push_back({page, std::string(reinterpret_cast<const char*>(image.data()), image.size())});
  return {};
}

void PageWriteFaults::after_flush(uint32_t first, uint32_t count) {
  const uint64_t end = static_cast<uint64_t>(first) + count;
  auto flushed = [&](uint32_t page) { return page >= first && page < end; };
  std::erase_if(pending_, [&](const PendingWrite& w) { return flushed(w.page); });
  std::erase_if(durable_, [&](const auto& entry) { return flushed(entry.first); });
}

std::string PageWriteFaults::power_cut_image(const std::function<bool(uint64_t)>& keep) const {
  auto bytes = file_->bytes();
  std::string image(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (const auto& [page, durable] : durable_) {
    image.replace(static_cast<size_t>(page) * kPageSize, kPageSize, durable);
  }
  // Kept writes are applied in write order, so a later kept write of a page overrides an earlier
  // one.
  for (uint64_t i = 0; i < pending_.size(); ++i) {
    if (keep(i)) image.replace(static_cast<size_t>(pending_[i].page) * kPageSize, kPageSize, pending_[i].image);
  }
  return image;
}

}  // namespace norvane::testing
