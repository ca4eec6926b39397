// TopicLog: the messages of one topic in append order and the offset the next one gets.
// While offsets never go backwards in stored order (always, unless a loaded file says
// otherwise) the first message at or after an offset is found by binary search, so a poll
// costs what it returns, not the length of the topic.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>

#include "streaming/stream_types.h"

namespace norvane::streaming {

class TopicLog {
 public:
  // Adds a message as stored (publish or load); `next_offset` moves past its offset.
  void add(StreamMessage message) {
    if (!messages_.empty() && message.offset < messages_.back().offset) ascending_ = false;
    if (message.offset >= next_offset_) next_offset_ = message.offset + 1;
    messages_.push_back(std::move(message));
  }

  // Index of the first stored message that a walk from the front, skipping offsets below
  // `start`, would take first.
  size_t first_index_at_or_after(uint64_t start) const {
    if (ascending_) {
      return static_cast<size_t>(
          std::lower_bound(messages_.begin(), messages_.end(), start,
                           [](const StreamMessage& m, uint64_t offset) { return m.offset < offset; }) -
          messages_.begin());
    }
    size_t i = 0;
    while (i < messages_.size() && messages_[i].offset < start) ++i;
    return i;
  }

  const std::deque<StreamMessage>& messages() const { return messages_; }
  uint64_t next_offset() const { return next_offset_; }
  bool offsets_ascend() const { return ascending_; }

 private:
  std::deque<StreamMessage> messages_;  // grows without moving what it holds
  uint64_t next_offset_ = 0;
  bool ascending_ = true;
};

}  // namespace norvane::streaming
