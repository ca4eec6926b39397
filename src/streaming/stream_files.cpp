/*
 * Reads and writes the streaming store's two file formats: the definitions text, through the
 * shared named-record helpers with one decoder per record, and the per-topic message lines. Both
 * line writers share one hand-built head that always puts the fields in the order offset,
 * timestamp_ms, key, payload. The publishing writer also returns where the payload text starts, so
 * a caller can keep the payload straight out of the line it wrote. Reading a line goes back
 * through the JSON parser, so either the object form or a four-element array is accepted.
 */
#include "streaming/stream_files.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/named_records.h"

namespace norvane::streaming {
namespace {

std::expected<StreamDef, std::string> decode_definition(const nlohmann::json& value) {
  static constexpr size_t kFieldCount = 4;
  // An array of the wrong length is refused here with its own message, e.g. a three-element array
  // gives "invalid length 3, expected struct StreamDef"; an object is not checked for its size
  // here.
  if (value.is_array() && value.size() != kFieldCount) {
    return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct StreamDef");
  }
  auto record = util::RecordReader::open(value, {"name", "partitions", "retention_seconds", "created_at"}, "StreamDef");
  if (!record) return std::unexpected(record.error());
  auto name = record->text("name");
  if (!name) return std::unexpected(name.error());
  auto partitions = record->u64("partitions");
  if (!partitions) return std::unexpected(partitions.error());
  auto retention = record->u64("retention_seconds");
  if (!retention) return std::unexpected(retention.error());
  auto created = record->i64("created_at");
  if (!created) return std::unexpected(created.error());
  return StreamDef{std::move(*name), *partitions, *retention, *created};
}

}  // namespace

std::string message_log_name(std::string_view topic) {
  std::string name;
  append_message_log_name(name, topic);
  return name;
}

void append_message_log_name(std::string& out, std::string_view topic) {
  out += "_stream_";
  out += topic;
  out += ".ndjson";
}

std::string encode_definitions(const StreamDefMap& definitions) {
  return util::encode_named_records(definitions, [](const StreamDef& def) {
    nlohmann::ordered_json record;
    record["name"] = def.name;
    record["partitions"] = def.partitions;
    record["retention_seconds"] = def.retention_seconds;
    record["created_at"] = def.created_at;
    return record;
  });
}

std::expected<StreamDefMap, std::string> decode_definitions(std::string_view text) {
  return util::decode_named_records<StreamDefMap>(text, "topic", decode_definition);
}



namespace {

void append_line_head(std::string& out, uint64_t offset, int64_t timestamp_ms, const std::optional<std::string>& key) {
  char digits[24];
  out += "{\"offset\":";
  // Twenty-four bytes always suffice: the longest uint64 is 20 digits, and the longest int64, its
  // minimum, is 20 characters with the sign; the returned ptr marks where the digits end.
  out.append(digits, std::to_chars(digits, digits + sizeof digits, offset).ptr);
  out += ",\"timestamp_ms\":";
  out.append(digits, std::to_chars(digits, digits + sizeof digits, timestamp_ms).ptr);
  out += ",\"key\":";
  if (key) {
    util::append_json_string(out, *key);
  } else {
    out += "null";
  }
  out += ",\"payload\":";
}

}  // namespace

void append_message_line(std::string& out, const StreamMessage& message) {
  append_line_head(out, message.offset, message.timestamp_ms, message.key);
  out += message.payload;
  out += "}\n";
}

size_t append_message_line(std::string& out, uint64_t offset, int64_t timestamp_ms, const nlohmann::json& payload) {
  append_line_head(out, offset, timestamp_ms, std::nullopt);
  // Taken after the head, so it is the payload's first byte; the payload then runs up to size()
  // minus 2, just before the closing "}\n".
  const size_t start = out.size();
  util::append_json(out, payload);
  out += "}\n";
  return start;
}

std::optional<StreamMessage> decode_message_line(std::string_view line) {
  // A line that repeats a field, such as two "offset" keys, does not read at all.
  auto document = util::parse_json(line, {.reject_duplicate_keys = true});
  if (!document) return std::nullopt;
  static constexpr size_t kFieldCount = 4;
  if (document->is_array() && document->size() != kFieldCount) return std::nullopt;
  auto record = util::RecordReader::open(*document, {"offset", "timestamp_ms", "key", "payload"}, "StreamMessage");
  if (!record) return std::nullopt;
  auto offset = record->u64("offset");
  auto timestamp = record->i64("timestamp_ms");
  const nlohmann::json* payload = record->find("payload");
  // A missing or mistyped offset or timestamp, or no payload, makes the whole line unreadable.
  if (!offset || !timestamp || payload == nullptr) return std::nullopt;
  StreamMessage message{*offset, *timestamp, std::nullopt, {}};
  // A key that is absent or null leaves the message keyless; a key of any other non-string type
  // refuses the line.
  if (const nlohmann::json* key = record->find("key"); key != nullptr && !key->is_null()) {
    if (!key->is_string()) return std::nullopt;
    message.key = key->get<std::string>();
  }
  // Written again by the writer, so a hand-made line reads back as the store writes it.
  util::append_json(message.payload, *payload);
  return message;
}

}  // namespace norvane::streaming
