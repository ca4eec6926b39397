// Streaming exports: topics, publishing, and the handle's subscriptions polled through
// the streaming store (subscribing itself never opens the store).
#include <limits>

#include "ffi/caller_json.h"
#include "ffi/export_guard.h"
#include "ffi/model_exports_support.h"
#include "norvane_db.h"
#include "streaming/stream_store.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

using namespace norvane;
using namespace norvane::ffi;

namespace {

// Sentinel start offset meaning "from latest"; a subscription that starts from the earliest
// message holds 0 instead, and after a poll either one is replaced by the store's resume offset.
constexpr uint64_t kLatest = std::numeric_limits<uint64_t>::max();

// True only for the exact eight letters "earliest" in any ASCII case; a null, empty or differently
// sized start is false, so every other start word counts as latest.
bool is_earliest(const std::optional<std::string>& start) {
  if (!start || start->size() != 8) return false;
  static constexpr char kWord[] = "earliest";
  for (size_t i = 0; i < 8; ++i) {
    char c = (*start)[i];
    // Adding 32 maps only 'A' to 'Z' onto lower case, so non-ASCII bytes never match the word.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kWord[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" {

// Returns 0 or -1. Retention goes to the store as decimal text and partitions are passed as given,
// so any range rules on them are the store's own.
NORVANE_API int32_t norvane_create_topic(NorvaneHandle* handle, const char* topic_name, uint32_t partitions,
                                         uint64_t retention) {
  return with_handle<int32_t>(handle, kNullHandleRule, -1, [&](DbHandle& h) -> int32_t {
    const auto topic = require_text(topic_name, "null topic_name");
    // A null name or a refused name returns -1 before the stream store is reached.
    if (!topic || refuse_unsafe_store_name(*topic, "topic")) return -1;
    if (auto done = h.stream_store().create_topic(*topic, partitions, std::to_string(retention)); !done) {
      set_last_error_message(done.error());
      return -1;
    }
    return 0;
  });
}

NORVANE_API int32_t norvane_drop_topic(NorvaneHandle* handle, const char* topic_name) {
  return with_handle<int32_t>(handle, kNullHandleRule, -1, [&](DbHandle& h) -> int32_t {
    const auto topic = require_text(topic_name, "null topic_name");
    if (!topic || refuse_unsafe_store_name(*topic, "topic")) return -1;
    const auto dropped = h.stream_store().drop_topic(*topic);
    // The drop result has two failure cases: the store's error text, or success with false, which
    // is reported as a missing topic.
    if (!dropped || !*dropped) {
      set_last_error_message(dropped ? "topic '" + *topic + "' not found" : dropped.error());
      return -1;
    }
    return 0;
  });
}

NORVANE_API char* norvane_list_topics(NorvaneHandle* handle) {
  return with_handle<char*>(handle, kNullHandleRule, nullptr, [&](DbHandle& h) -> char* {
    // Keys are written in alphabetical order; only the name needs JSON escaping because the other
    // three are integers.
    return to_c_string(json_array_of(h.stream_store().list_topics(), [](std::string& out, const streaming::StreamDef& d) {
      out += "{\"created_at\":" + std::to_string(d.created_at) + ",\"name\":";
      util::append_json_string(out, d.name);
      out += ",\"partitions\":" + std::to_string(d.partitions);
      out += ",\"retention_seconds\":" + std::to_string(d.retention_seconds) + "}";
    }));
  });
}

NORVANE_API char* norvane_publish(NorvaneHandle* handle, const char* topic_name, const char* message_json) {
  return with_handle<char*>(handle, kNullHandleRule, nullptr, [&](DbHandle& h) -> char* {
    const auto topic = require_text(topic_name, "null topic_name");
    if (!topic) return nullptr;
    const auto text = require_text(message_json, "null message_json");
    if (!text) return nullptr;
    // The name is checked only after both texts are known to be non-null, so a null message is
    // reported before an unsafe topic name.
    if (refuse_unsafe_store_name(*topic, "topic")) return nullptr;
    auto payload = parse_caller_json(*text);
    if (!payload) {
      set_last_error_message("JSON parse error: " + payload.error());
      return nullptr;
    }
    // The parsed payload is moved into the store; on success the caller gets {"offset":N} with the
    // store's offset.
    auto offset = h.stream_store().publish(*topic, std::move(*payload));
    if (!offset) {
      set_last_error_message(offset.error());
      return nullptr;
    }
    return to_c_string("{\"offset\":" + std::to_string(*offset) + "}");
  });
}

NORVANE_API char* norvane_subscribe(NorvaneHandle* handle, const char* topic_name, const char* consumer_group,
                                    const char* start) {
  // Subscribing only records a Subscription in the handle's map; the topic is neither looked up
  // nor name-checked here, so a bad topic first fails at poll time.
  return with_handle<char*>(handle, kNullHandleRule, nullptr, [&](DbHandle& h) -> char* {
    const auto topic = require_text(topic_name, "null topic_name");
    if (!topic) return nullptr;
    // The counter holds the last ID handed out; refusing at the maximum keeps the pre-increment
    // from wrapping to 0 and reusing IDs.
    if (h.next_subscription_id == std::numeric_limits<uint64_t>::max()) {
      set_last_error_message("streaming: subscription ID counter overflow — too many subscriptions");
      return nullptr;
    }
    const uint64_t id = ++h.next_subscription_id;
    // The ID is new, so this assignment never replaces an existing subscription; an absent group
    // and any start other than "earliest" are stored as no group and kLatest.
    h.subscriptions[id] = Subscription{*topic, optional_nonempty_text(consumer_group),
                                        is_earliest(from_c_string(start)) ? 0 : kLatest};
    return to_c_string("{\"subscription_id\":" + std::to_string(id) + "}");
  });
}

NORVANE_API char* norvane_poll(NorvaneHandle* handle, uint64_t subscription_id, uint32_t max_messages) {
  return with_handle<char*>(handle, kNullHandleRule, nullptr, [&](DbHandle& h) -> char* {
    auto it = h.subscriptions.find(subscription_id);
    if (it == h.subscriptions.end()) {
      set_last_error_message("subscription " + std::to_string(subscription_id) + " not found");
      return nullptr;
    }
    Subscription& sub = it->second;
    // An unsafe topic stored by subscribe is reported as a missing stream rather than as a refused
    // name.
    if (!util::is_safe_store_name(sub.topic)) {
      set_last_error_message("Stream '" + sub.topic + "' not found");
      return nullptr;
    }
    // A kLatest subscription without a group passes no start at all, leaving the choice of
    // position to the store.
    std::optional<uint64_t> explicit_start;
    if (sub.start_offset != kLatest) {
      explicit_start = sub.start_offset;
    } else if (sub.consumer_group) {
      // A group's first read of a topic from "latest" starts at the topic's next offset, as
      // a subscription without a group does, never at 0; a group that has a position in
      // the topic keeps it (the store lets it win over this start).
      explicit_start = h.stream_store().next_offset(sub.topic);
    }
    std::optional<std::string_view> group;
    if (sub.consumer_group) group = *sub.consumer_group;
    // A max_messages of 0 means the default of 100 messages.
    auto polled = h.stream_store().poll(sub.topic, explicit_start, group, max_messages == 0 ? 100 : max_messages);
    if (!polled) {
      set_last_error_message(polled.error());
      return nullptr;
    }
    // Returned messages move the subscription past them; a latest subscription that got
    // nothing goes on from the topic's next offset instead of the beginning.
    if (!polled->messages.empty() || sub.start_offset == kLatest) sub.start_offset = polled->resume_offset;
    return to_c_string(json_array_of(polled->messages, [](std::string& out, const streaming::PolledMessage& m) {
      out += "{\"offset\":";
      out += std::to_string(m.offset);
      out += ",\"payload\":";
      // The stored payload text is appended verbatim, not escaped, so it must already be JSON.
      out += m.payload;
      out += ",\"timestamp_ms\":";
      out += std::to_string(m.timestamp_ms);
      out += '}';
    }));
  });
}

NORVANE_API int32_t norvane_commit_offset(NorvaneHandle* handle, const char* topic_name, const char* consumer_group,
                                          uint64_t offset) {
  return with_handle<int32_t>(handle, kNullHandleRule, -1, [&](DbHandle& h) -> int32_t {
    const auto topic = require_text(topic_name, "null topic_name");
    if (!topic) return -1;
    // The commit needs a group, and a null or empty one is refused before the topic name is
    // checked.
    const auto group = optional_nonempty_text(consumer_group);
    if (!group) {
      set_last_error_message("consumer_group must not be null or empty");
      return -1;
    }
    if (refuse_unsafe_store_name(*topic, "topic")) return -1;
    if (auto done = h.stream_store().commit_offset(*topic, *group, offset); !done) {
      set_last_error_message(done.error());
      return -1;
    }
    return 0;
  });
}

NORVANE_API int32_t norvane_unsubscribe(NorvaneHandle* handle, uint64_t subscription_id) {
  return with_handle<int32_t>(handle, kNullHandleRule, -1, [&](DbHandle& h) -> int32_t {
    // Only the handle's own map is touched; the store and any committed group offsets are left as
    // they are.
    if (h.subscriptions.erase(subscription_id) == 0) {
      set_last_error_message("subscription " + std::to_string(subscription_id) + " not found");
      return -1;
    }
    return 0;
  });
}

}  // extern "C"
