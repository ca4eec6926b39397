// The values of the streaming store: a topic definition, a stored message, and what a
// poll hands back. Payloads are kept as their compact JSON text, so a poll copies text
// instead of rebuilding JSON values.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace norvane::streaming {

struct StreamDef {
  std::string name;
  uint64_t partitions = 0;         // stored and listed; every topic is one sequence
  uint64_t retention_seconds = 0;  // 0 = none; stored only, nothing expires by it
  int64_t created_at = 0;          // Unix seconds

  bool operator==(const StreamDef&) const = default;
};

struct StreamMessage {
  uint64_t offset = 0;
  int64_t timestamp_ms = 0;         // Unix milliseconds of publication
  std::optional<std::string> key;   // never set by publish; kept when a loaded line has one
  std::string payload;              // compact JSON text, written once at publish or load
};

struct PolledMessage {
  std::string payload;  // compact JSON text, ready to go into an answer as it is
  uint64_t offset = 0;
  int64_t timestamp_ms = 0;
};

struct PollResult {
  std::vector<PolledMessage> messages;  // in stored order
  // Where a reader goes on after this poll: one past the last message returned, or, when
  // nothing was returned, the offset this poll started from (for a poll without a start,
  // the topic's next offset, so a "latest" reader never falls back to the beginning).
  uint64_t resume_offset = 0;
};

}  // namespace norvane::streaming
