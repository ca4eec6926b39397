// Polling and consumer groups of the streaming store.
#include <algorithm>
#include <mutex>

#include "streaming/stream_store.h"

namespace norvane::streaming {
namespace {

std::string not_found_message(std::string_view topic) { return "Stream '" + std::string(topic) + "' not found"; }

// Copies (payload texts included) of up to `limit` messages with offset >= start, in stored order. The walk starts
// at the first candidate, found by binary search while offsets ascend.
std::vector<PolledMessage> collect_polled_messages(const TopicLog& log, uint64_t start, size_t limit) {
  std::vector<PolledMessage> taken;
  if (limit == 0) return taken;
  const auto& messages = log.messages();
  size_t i = log.first_index_at_or_after(start);
  // The reserve is capped by the entries left from i, so a huge limit allocates no more than can
  // be taken.
  taken.reserve(std::min(limit, messages.size() - i));
  for (; i < messages.size() && taken.size() < limit; ++i) {
    const TopicLog::Entry& message = messages[i];
    // Only the search relies on ascending offsets; each entry past i is still checked, and any
    // below start is passed over.
    if (message.offset < start) continue;
    taken.push_back(PolledMessage{std::string(message.payload), message.offset, message.timestamp_ms});
  }
  return taken;
}

}  // namespace

std::expected<PollResult, std::string> StreamStore::poll(std::string_view topic,
                                                         std::optional<uint64_t> explicit_offset,
                                                         std::optional<std::string_view> group, size_t limit) {
  // Held shared for the whole poll, group update included, so a drop, which takes this lock
  // exclusively, cannot run between reading the messages and recording the position.
  std::shared_lock topics_lock(topics_lock_);
  const auto it = topics_.find(topic);
  if (it == topics_.end()) return std::unexpected(not_found_message(topic));
  const TopicLog& log = it->second;

  uint64_t start = 0;
  if (group) {
    std::unique_lock groups_lock(groups_lock_);
    auto group_it = groups_.find(*group);
    if (group_it == groups_.end()) group_it = groups_.emplace(std::string(*group), GroupPositions{}).first;
    const auto position = group_it->second.find(topic);
    // A stored position wins over explicit_offset, which only seeds a group's first poll of this
    // topic. Without a group the default is the next offset, e.g. next offset 10 gives start 10
    // and an empty result until something is published.
    start = position != group_it->second.end() ? position->second : explicit_offset.value_or(0);
  } else {
    start = explicit_offset.value_or(log.next_offset());
  }

  PollResult result;
  result.messages = collect_polled_messages(log, start, limit);
  // Returning offsets 3, 4 and 5 gives 6; an empty result resumes where it started.
  result.resume_offset = result.messages.empty() ? start : result.messages.back().offset + 1;
  // An empty result leaves the position unset, so explicit_offset still steers the group's next
  // poll.
  if (group && !result.messages.empty()) {
    std::unique_lock groups_lock(groups_lock_);
    auto& positions = groups_[std::string(*group)];
    positions.insert_or_assign(std::string(topic), result.resume_offset);
  }
  return result;
}

std::optional<uint64_t> StreamStore::next_offset(std::string_view topic) const {
  std::shared_lock topics_lock(topics_lock_);
  const auto it = topics_.find(topic);
  if (it == topics_.end()) return std::nullopt;
  return it->second.next_offset();
}

std::expected<void, std::string> StreamStore::commit_offset(std::string_view topic, std::string_view group,
                                                            uint64_t offset) {
  // Held while the position is written, so a concurrent drop cannot clear the positions first and
  // leave this one behind for a topic that no longer exists.
  std::shared_lock topics_lock(topics_lock_);
  if (!topics_.contains(topic)) return std::unexpected(not_found_message(topic));
  std::unique_lock groups_lock(groups_lock_);
  auto group_it = groups_.find(group);
  if (group_it == groups_.end()) group_it = groups_.emplace(std::string(group), GroupPositions{}).first;
  // Overwrites any earlier position, so a commit may move a group back to reread messages, or past
  // the next offset.
  group_it->second.insert_or_assign(std::string(topic), offset);
  return {};
}

}  // namespace norvane::streaming
