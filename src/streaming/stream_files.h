// The streaming store's files: the topic definitions "_stream_defs.json" (pretty JSON
// object of topic name -> {"name","partitions","retention_seconds","created_at"}) and one
// message log per topic, "_stream_{name}.ndjson", one compact line per message:
//   {"offset":0,"timestamp_ms":1700000000000,"key":null,"payload":{...}}
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "streaming/stream_types.h"

namespace norvane::streaming {

using StreamDefMap = std::unordered_map<std::string, StreamDef>;

inline constexpr std::string_view kFilePrefix = "_stream_";  // every file of the store begins with it
inline constexpr std::string_view kDefinitionsFileName = "_stream_defs.json";
std::string message_log_name(std::string_view topic);
void append_message_log_name(std::string& out, std::string_view topic);

// Pretty (two-space) JSON of the definitions, topics in byte order of their names; "{}"
// when there are none.
std::string encode_definitions(const StreamDefMap& definitions);
// Reads a definitions text; any fault refuses the whole text.
std::expected<StreamDefMap, std::string> decode_definitions(std::string_view text);

// Appends the message's line, "\n" included; the payload text goes in as it is.
void append_message_line(std::string& out, const StreamMessage& message);
// Appends the line of a message published now (no key), printing `payload` into it;
// returns where the payload text starts in `out` (it ends before the closing "}\n").
size_t append_message_line(std::string& out, uint64_t offset, int64_t timestamp_ms, const nlohmann::json& payload);
// The message of one line (object form, or the array [offset, timestamp_ms, key, payload]),
// or nullopt for a line that does not read.
std::optional<StreamMessage> decode_message_line(std::string_view line);

}  // namespace norvane::streaming
