#include "streaming/stream_store.h"

#include <limits>
#include <mutex>
#include <system_error>

#include "util/duration.h"
#include "util/named_records.h"
#include "util/atomic_file.h"
#include "util/binary_codec.h"
#include "util/clock.h"
#include "util/json_writer.h"
#include "util/store_name.h"

namespace norvane::streaming {
namespace {

constexpr std::string_view kTopicWhat = "topic";
// The largest offset is what subscriptions use for "latest" and has no successor, so no
// message may carry it.
constexpr uint64_t kNoOffset = std::numeric_limits<uint64_t>::max();


}  // namespace

StreamStore::StreamStore(std::filesystem::path dir) : folder_(std::move(dir)), file_prefix_(folder_.file("")) {}

std::string StreamStore::log_path(std::string_view topic) const {
  std::string path = file_prefix_;
  append_message_log_name(path, topic);
  return path;
}

void StreamStore::load() {
  folder_.remove_leftover_temporaries(kFilePrefix);
  auto bytes = util::read_whole_file(folder_.file(kDefinitionsFileName));
  if (!bytes) {
    if (bytes.error().kind != util::FileErrorKind::Missing) definitions_file_unreadable_ = true;
    return;
  }
  if (!util::is_valid_utf8(*bytes)) {
    definitions_file_unreadable_ = true;
    return;
  }
  auto definitions = decode_definitions(*bytes);
  if (!definitions) {
    definitions_file_unreadable_ = true;
    return;
  }

  NameMap<TopicLog> topics;
  for (const auto& [name, def] : *definitions) {
    TopicLog& log = topics[name];
    if (!util::is_safe_store_name(name)) continue;  // never a file of ours
    auto text = util::read_whole_file(log_path(name));
    if (!text || !util::is_valid_utf8(*text)) continue;
    util::for_each_line(*text, [&](std::string_view line) {
      auto message = decode_message_line(line);
      // A key a line may carry is read by nothing, so it is not kept.
      if (message && message->offset != kNoOffset) log.add(message->offset, message->timestamp_ms, message->payload);
    });
  }

  std::unique_lock definitions_lock(definitions_lock_);
  std::unique_lock topics_lock(topics_lock_);
  definitions_ = std::move(*definitions);
  topics_ = std::move(topics);
}

std::expected<void, std::string> StreamStore::save_definitions() const {
  std::shared_lock lock(definitions_lock_);
  return write_definitions_locked();
}

std::expected<void, std::string> StreamStore::write_definitions_locked() const {
  const std::string text = encode_definitions(definitions_);
  const std::string path = folder_.file(kDefinitionsFileName);
  // Keep a file that did not load for inspection instead of writing over it.
  if (definitions_file_unreadable_.exchange(false)) {
    if (auto moved = folder_.move_aside(path); !moved) {
      definitions_file_unreadable_ = true;
      return std::unexpected("Cannot save topic definitions: the unreadable file could not be kept aside: " +
                             moved.error());
    }
  }
  if (auto written = folder_.replace(path, text); !written) {
    return std::unexpected("Cannot save topic definitions: " + written.error());
  }
  return {};
}

std::expected<void, std::string> StreamStore::create_topic(std::string_view name, uint64_t partitions,
                                                           std::string_view retention) {
  if (auto safe = util::check_store_name(name, kTopicWhat); !safe) return std::unexpected(safe.error());
  auto seconds = util::parse_ttl(retention);
  if (!seconds) return std::unexpected(seconds.error());
  std::unique_lock definitions_lock(definitions_lock_);
  const std::string key(name);
  if (definitions_.contains(key)) return {};
  {
    // A new topic starts with an empty log file, whatever an earlier one left behind (a
    // drop whose removal failed, or a crash): that goes first, and for good, before the
    // definition can name the file again.
    std::unique_lock topics_lock(topics_lock_);
    auto removed = appender_.remove(log_path(name));
    if (!removed) return std::unexpected("Cannot create topic '" + key + "': " + removed.error());
    if (*removed) {
      if (auto synced = folder_.sync_names(); !synced) {
        return std::unexpected("Cannot create topic '" + key + "': " + synced.error());
      }
    }
  }
  definitions_.emplace(key, StreamDef{key, partitions, *seconds, util::unix_seconds()});
  // Written while the definitions lock is held, so a failed write is taken back before
  // anyone sees the topic.
  if (auto saved = write_definitions_locked(); !saved) {
    definitions_.erase(key);
    return std::unexpected(saved.error());
  }
  std::unique_lock topics_lock(topics_lock_);
  topics_.insert_or_assign(key, TopicLog{});
  return {};
}

std::expected<void, std::string> StreamStore::sync() {
  {
    std::unique_lock topics_lock(topics_lock_);
    if (auto forced = appender_.sync(); !forced) {
      return std::unexpected("Cannot make the streaming store durable: " + forced.error());
    }
  }
  if (auto synced = folder_.sync_names(); !synced) {
    return std::unexpected("Cannot make the streaming store durable: " + synced.error());
  }
  return {};
}

std::expected<bool, std::string> StreamStore::drop_topic(std::string_view name) {
  std::unique_lock definitions_lock(definitions_lock_);
  const auto it = definitions_.find(std::string(name));
  if (it == definitions_.end()) return false;
  StreamDef removed = std::move(it->second);
  definitions_.erase(it);
  if (auto saved = write_definitions_locked(); !saved) {
    definitions_.emplace(std::string(name), std::move(removed));
    return std::unexpected(saved.error());
  }
  std::unique_lock topics_lock(topics_lock_);
  if (auto log = topics_.find(name); log != topics_.end()) topics_.erase(log);
  if (util::is_safe_store_name(name)) (void)appender_.remove(log_path(name));
  std::unique_lock groups_lock(groups_lock_);
  for (auto& [group, positions] : groups_) {
    if (auto position = positions.find(name); position != positions.end()) positions.erase(position);
  }
  return true;
}

std::vector<StreamDef> StreamStore::list_topics() const {
  std::shared_lock lock(definitions_lock_);
  std::vector<StreamDef> defs;
  defs.reserve(definitions_.size());
  for (const auto& [name, def] : definitions_) defs.push_back(def);
  return defs;
}

std::expected<uint64_t, std::string> StreamStore::publish(std::string_view topic, nlohmann::json payload) {
  std::unique_lock lock(topics_lock_);
  const auto it = topics_.find(topic);
  if (it == topics_.end()) {
    return std::unexpected("Stream '" + std::string(topic) + "' not found. Use CREATE STREAM first.");
  }
  if (auto safe = util::check_store_name(topic, kTopicWhat); !safe) return std::unexpected(safe.error());
  TopicLog& log = it->second;
  if (log.next_offset() == kNoOffset) {
    return std::unexpected("Stream '" + std::string(topic) + "' has no offsets left");
  }
  const uint64_t offset = log.next_offset();
  // The line is written while the lock is held, so the file keeps the offsets' order, and
  // before the message is kept, so a message that is not on disk is not handed out. The
  // payload is printed once, straight into the line, and kept from there. The buffers keep
  // their capacity: a steady stream of publishes allocates no line and no path.
  const int64_t now = util::unix_millis();
  line_buffer_.clear();
  const size_t payload_start = append_message_line(line_buffer_, offset, now, payload);
  path_buffer_.assign(file_prefix_);
  append_message_log_name(path_buffer_, topic);
  if (auto written = appender_.append(path_buffer_, line_buffer_); !written) {
    return std::unexpected("Cannot store message of stream '" + std::string(topic) + "': " + written.error());
  }
  log.add(offset, now, std::string_view(line_buffer_).substr(payload_start, line_buffer_.size() - 2 - payload_start));
  return offset;
}

}  // namespace norvane::streaming
