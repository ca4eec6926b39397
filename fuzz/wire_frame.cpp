// Feeds arbitrary bytes to the wire protocol's frame reader and payload decoders, as a
// hostile server would send them. Reading must fail cleanly or yield a frame whose
// payload is exactly the declared length; a frame of a known type must encode back to
// the bytes it was read from; the decoders must never read past the payload.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "server/byte_stream.h"
#include "server/wire_frame.h"
#include "server/wire_payloads.h"

namespace {

using namespace norvane::server;

void check(bool ok) {
  if (!ok) std::abort();
}

class BytesStream final : public ByteStream {
 public:
  explicit BytesStream(std::string_view bytes) : bytes_(bytes) {}
  std::expected<void, std::string> write_all(std::string_view) override { return {}; }
  std::expected<void, std::string> read_exact(char* out, size_t length) override {
    if (length > bytes_.size() - pos_) return std::unexpected(std::string("unexpected end of file"));
    std::memcpy(out, bytes_.data() + pos_, length);
    pos_ += length;
    return {};
  }
  std::expected<void, std::string> flush() override { return {}; }
  size_t consumed() const { return pos_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  BytesStream stream(input);
  auto frame = read_frame(stream);
  if (frame) {
    check(stream.consumed() == kFrameHeaderSize + frame->payload.size());
    check(frame->payload.size() + 2 <= kMaxFrameSize);
    if (frame->type != MessageType::Unrecognized) {
      auto again = encode_frame(frame->type, frame->payload);
      check(again.has_value() && *again == input.substr(0, again->size()));
    }
  } else {
    // A refused header is refused before any payload byte is read.
    check(stream.consumed() <= kFrameHeaderSize);
  }

  // Every decoder on the whole input, as if it were a payload.
  if (auto auth = decode_auth_response(input); auth && auth->token) check(auth->token->size() <= size);
  if (auto result = decode_query_result(input); result && result->data) check(result->data->size() <= size);
  if (auto error = decode_error_payload(input)) check(error->message.size() + 12 <= size);
  return 0;
}
