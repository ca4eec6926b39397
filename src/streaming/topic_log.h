// TopicLog: the messages of one topic in append order and the offset the next one gets.
// A message is kept as its offset, its time and a view of its payload text; the texts sit
// one after another in large blocks, so keeping a message allocates nothing of its own
// most of the time, and nothing kept ever moves.
// While offsets never go backwards in stored order (always, unless a loaded file says
// otherwise) the first message at or after an offset is found by binary search, so a poll
// costs what it returns, not the length of the topic.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

namespace norvane::streaming {

class TopicLog {
 public:
  struct Entry {
    uint64_t offset = 0;
    int64_t timestamp_ms = 0;
    std::string_view payload;  // compact JSON text, in one of the log's blocks
  };

  // Adds a message as stored (publish or load); `next_offset` moves past its offset. The
  // payload text is copied in.
  void add(uint64_t offset, int64_t timestamp_ms, std::string_view payload) {
    if (!messages_.empty() && offset < messages_.back().offset) ascending_ = false;
    if (offset >= next_offset_) next_offset_ = offset + 1;
    messages_.push_back(Entry{offset, timestamp_ms, keep(payload)});
  }

  // Index of the first stored message that a walk from the front, skipping offsets below
  // `start`, would take first.
  size_t first_index_at_or_after(uint64_t start) const {
    if (ascending_) {
      return static_cast<size_t>(
          std::lower_bound(messages_.begin(), messages_.end(), start,
                           [](const Entry& m, uint64_t offset) { return m.offset < offset; }) -
          messages_.begin());
    }
    size_t i = 0;
    while (i < messages_.size() && messages_[i].offset < start) ++i;
    return i;
  }

  const std::deque<Entry>& messages() const { return messages_; }
  uint64_t next_offset() const { return next_offset_; }
  bool offsets_ascend() const { return ascending_; }

 private:
  // Blocks start small, so a topic with few messages costs little, and double up to the
  // largest size.
  static constexpr size_t kFirstBlock = size_t{1} << 12;
  static constexpr size_t kLargestBlock = size_t{1} << 18;

  std::string_view keep(std::string_view text) {
    if (text.empty()) return {};
    if (text.size() > kLargestBlock) {
      // A text larger than a block gets one of its own; the current block stays open.
      auto& own = oversized_.emplace_back(std::make_unique_for_overwrite<char[]>(text.size()));
      std::memcpy(own.get(), text.data(), text.size());
      return {own.get(), text.size()};
    }
    if (block_size_ - used_ < text.size()) {
      block_size_ = std::max({kFirstBlock, std::min(kLargestBlock, 2 * block_size_), text.size()});
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, text.data(), text.size());
    used_ += text.size();
    return {at, text.size()};
  }

  std::deque<Entry> messages_;  // grows without moving what it holds
  std::vector<std::unique_ptr<char[]>> blocks_;     // the last one is being filled
  std::vector<std::unique_ptr<char[]>> oversized_;  // one text each
  size_t block_size_ = 0;  // size of the last block
  size_t used_ = 0;        // bytes taken in the last block
  uint64_t next_offset_ = 0;
  bool ascending_ = true;
};

}  // namespace norvane::streaming
