// StreamStore: the topics of one directory ("_streaming" beside a database file).
// Owns the topic definitions (kept in "_stream_defs.json", rewritten atomically at each
// creation and drop), every topic's messages (in memory, and appended as one JSON line per
// message to "_stream_{name}.ndjson") and the consumer groups' positions (memory only).
// Both files are the owner's only (0600); a log an older version left wider is narrowed
// when it is next appended to. Each message reaches the operating system before its
// publish returns; `sync` forces every log and name to disk, so a power cut after it keeps
// every change made before. The definitions file is replaced through a temporary file
// forced before its rename, so it is always the old or the new one.
//
// Offsets start at 0 per topic and survive reopening. A publish whose line cannot be
// written fails and keeps nothing. Dropping a topic removes its log file and every group's
// position in it, so a topic created again starts clean. Topic names become file names, so
// names with "/", "\", control characters, "." and ".." are refused.
//
// Thread safety: three reader-writer locks, always taken in the order definitions, topics,
// groups.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "streaming/stream_files.h"
#include "streaming/stream_types.h"
#include "streaming/topic_log.h"
#include "util/line_appender.h"
#include "util/store_folder.h"
#include "util/string_hash.h"

namespace norvane::streaming {

class StreamStore {
 public:
  // Makes the store for `dir` (created with its parents when missing; a failure is
  // ignored), empty. Call `load` next.
  explicit StreamStore(std::filesystem::path dir);
  StreamStore(const StreamStore&) = delete;
  StreamStore& operator=(const StreamStore&) = delete;

  // Reads the definitions file and each defined topic's message log (bad lines skipped).
  // A definitions file that does not read leaves the store empty and is renamed aside
  // before the next save would overwrite it. What a save cut short by a crash left in the
  // directory is removed.
  void load();

  // Forces every message log appended to and every name made or removed since the last
  // sync. What fails stays owed to the next call.
  std::expected<void, std::string> sync();

  // Defines a topic; a topic already defined is left as it is (success). The retention is
  // a Duration text ("7d", "0"...). A definitions file that cannot be written fails the
  // call, and the topic stays undefined.
  std::expected<void, std::string> create_topic(std::string_view name, uint64_t partitions,
                                                std::string_view retention);
  // Removes the topic, its messages, its log file and every group's position in it; false
  // when it was not defined. A definitions file that cannot be written fails the call and
  // keeps the topic whole.
  std::expected<bool, std::string> drop_topic(std::string_view name);
  // Copies of all definitions (no defined order).
  std::vector<StreamDef> list_topics() const;

  // Appends `payload` as the topic's next message and returns its offset. Errors:
  // "Stream '{}' not found. Use CREATE STREAM first.", or a log line that cannot be written
  // (nothing is kept then).
  std::expected<uint64_t, std::string> publish(std::string_view topic, nlohmann::json payload);

  // Reads up to `limit` messages of `topic` in stored order, from: with a group, the group's
  // position in the topic, else `explicit_offset`, else 0; without a group,
  // `explicit_offset`, else the topic's next offset. A group named here is created, and a
  // non-empty result moves its position one past the last message returned.
  // Error: "Stream '{}' not found".
  std::expected<PollResult, std::string> poll(std::string_view topic, std::optional<uint64_t> explicit_offset,
                                              std::optional<std::string_view> group, size_t limit);
  // The offset the topic's next message will get; nothing for a topic not defined.
  std::optional<uint64_t> next_offset(std::string_view topic) const;
  // Sets `group`'s position in `topic` to `offset` (the group is created when new).
  // Error: "Stream '{}' not found".
  std::expected<void, std::string> commit_offset(std::string_view topic, std::string_view group, uint64_t offset);

  // Rewrites "_stream_defs.json" from memory (atomically), or says why it could not.
  std::expected<void, std::string> save_definitions() const;

  const std::filesystem::path& dir() const { return folder_.path(); }

 private:
  template <class T>
  using NameMap = util::StringMap<T>;
  using GroupPositions = NameMap<uint64_t>;  // topic -> next offset to read

  std::string log_path(std::string_view topic) const;
  std::expected<void, std::string> write_definitions_locked() const;  // definitions lock held

  mutable util::StoreFolder folder_;
  std::string file_prefix_;  // the folder and a separator, ready for a file name
  mutable std::shared_mutex definitions_lock_;
  StreamDefMap definitions_;
  mutable std::shared_mutex topics_lock_;
  NameMap<TopicLog> topics_;
  util::LineAppender appender_{64, 0600, &folder_};  // guarded by topics_lock_
  std::string line_buffer_;      // the line being published; guarded by topics_lock_
  std::string path_buffer_;      // its log file's path; guarded by topics_lock_
  mutable std::shared_mutex groups_lock_;
  NameMap<GroupPositions> groups_;
  mutable std::atomic<bool> definitions_file_unreadable_{false};
};

}  // namespace norvane::streaming
