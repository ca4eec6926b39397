// Frames of the server wire protocol: a 6-byte header (big-endian u32 length counting the
// version byte, the type byte and the payload; version 1; message type) and a payload.
// `write_frame` builds the whole frame in one buffer and writes it; `read_frame` checks
// the header before reading exactly the declared payload. A refused header leaves the
// stream inside that frame (nothing more is read).
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "server/byte_stream.h"

namespace norvane::server {

enum class MessageType : uint8_t {
  AuthRequest = 0x01,
  AuthResponse = 0x02,
  Logout = 0x03,
  Query = 0x10,
  QueryResult = 0x11,
  Reserved20 = 0x20,  // known to the server; never sent or accepted by the client
  Reserved21 = 0x21,
  Reserved22 = 0x22,
  Ping = 0x30,
  Pong = 0x31,
  Error = 0xF0,
  Unrecognized = 0xFF,  // any other type byte
};

inline constexpr uint8_t kProtocolVersion = 1;
inline constexpr size_t kFrameHeaderSize = 6;
// The writer refuses a larger payload; the reader refuses a larger length field.
inline constexpr uint32_t kMaxFrameSize = 16'777'216;

struct FrameHeader {
  uint32_t length = 0;  // payload length + 2
  uint8_t version = 0;
  MessageType type = MessageType::Unrecognized;

  static FrameHeader decode(const std::array<uint8_t, kFrameHeaderSize>& bytes);
};

MessageType message_type_from_byte(uint8_t byte);

struct Frame {
  MessageType type = MessageType::Unrecognized;
  std::string payload;
};

// The whole frame as bytes, or "Message too large" for a payload over the limit.
std::expected<std::string, std::string> encode_frame(MessageType type, std::string_view payload);

// Header checks in order: version, length too small, length too large.
std::expected<void, std::string> check_frame_header(const FrameHeader& header);

std::expected<void, std::string> write_frame(ByteStream& stream, MessageType type, std::string_view payload);
std::expected<Frame, std::string> read_frame(ByteStream& stream);

}  // namespace norvane::server
