/*
 * Encodes and decodes the frames of the wire protocol over any ByteStream. Writing builds the
 * header and the payload in one string, then calls write_all and flush. Reading takes exactly six
 * header bytes, decodes them, and checks the version and the length bounds before reading length -
 * 2 payload bytes. A type byte outside the known set decodes to Unrecognized instead of failing,
 * so callers decide what to do with it.
 */
#include "server/wire_frame.h"

namespace norvane::server {

// Only the listed values keep their meaning; 0x04 and 0x12, for example, map to Unrecognized.
MessageType message_type_from_byte(uint8_t byte) {
  switch (byte) {
    case 0x01: case 0x02: case 0x03: case 0x10: case 0x11: case 0x20: case 0x21: case 0x22:
    case 0x30: case 0x31: case 0xF0:
      return static_cast<MessageType>(byte);
    default:
      return MessageType::Unrecognized;
  }
}

FrameHeader FrameHeader::decode(const std::array<uint8_t, kFrameHeaderSize>& bytes) {
  FrameHeader header;
  // The length is big-endian: the bytes 00 00 00 07 give 7, which is two bytes for version and
  // type plus five bytes of payload.
  header.length = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
                  uint32_t{bytes[3]};
  header.version = bytes[4];
  header.type = message_type_from_byte(bytes[5]);
  return header;
}

std::expected<std::string, std::string> encode_frame(MessageType type, std::string_view payload) {
  // The limit is checked against the payload size, so size + 2 cannot overflow uint32_t.
  if (payload.size() > kMaxFrameSize) return std::unexpected(std::string("Message too large"));
  // The length counts the version and type bytes: a 3-byte payload gives length 5 and a 9-byte
  // frame.
  const uint32_t length = static_cast<uint32_t>(payload.size() + 2);
  std::string frame;
  frame.reserve(kFrameHeaderSize + payload.size());
  frame.push_back(static_cast<char>(length >> 24));
  frame.push_back(static_cast<char>((length >> 16) & 0xff));
  frame.push_back(static_cast<char>((length >> 8) & 0xff));
  frame.push_back(static_cast<char>(length & 0xff));
  frame.push_back(static_cast<char>(kProtocolVersion));
  frame.push_back(static_cast<char>(static_cast<uint8_t>(type)));
  frame.append(payload);
  return frame;
}

std::expected<void, std::string> check_frame_header(const FrameHeader& header) {
  if (header.version != kProtocolVersion) {
    return std::unexpected("Protocol version mismatch: expected " + std::to_string(kProtocolVersion) + ", got " +
                           std::to_string(header.version));
  }
  // A length of exactly 2 means an empty payload; anything lower leaves no room for the version
  // and type bytes.
  if (header.length < 2) return std::unexpected(std::string("Message length too small (must be >= 2)"));
  if (header.length > kMaxFrameSize) return std::unexpected(std::string("Message too large"));
  return {};
}

std::expected<void, std::string> write_frame(ByteStream& stream, MessageType type, std::string_view payload) {
  auto frame = encode_frame(type, payload);
  if (!frame) return std::unexpected(frame.error());
  if (auto written = stream.write_all(*frame); !written) return written;
  return stream.flush();
}

std::expected<Frame, std::string> read_frame(ByteStream& stream) {
  std::array<uint8_t, kFrameHeaderSize> raw{};
  if (auto got = stream.read_exact(reinterpret_cast<char*>(raw.data()), raw.size()); !got) {
    return std::unexpected(got.error());
  }
  const FrameHeader header = FrameHeader::decode(raw);
  // The header is checked before the payload buffer is sized, so a length over the limit never
  // allocates anything.
  if (auto ok = check_frame_header(header); !ok) return std::unexpected(ok.error());
  Frame frame;
  frame.type = header.type;
  frame.payload.resize(header.length - 2);
  // An empty payload skips the second read entirely.
  if (!frame.payload.empty()) {
    if (auto got = stream.read_exact(frame.payload.data(), frame.payload.size()); !got) {
      return std::unexpected(got.error());
    }
  }
  return frame;
}

}  // namespace norvane::server
