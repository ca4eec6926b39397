// The byte stream the wire protocol runs over: write all of a byte range, read exactly a
// given number of bytes, flush. A plain TCP connection and a TLS session both offer it.
// Failures are the stream's own description of what went wrong (timeouts included).
#pragma once
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace norvane::server {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual std::expected<void, std::string> write_all(std::string_view bytes) = 0;
  // Fills `out` completely; a stream that ends first is an error.
  virtual std::expected<void, std::string> read_exact(char* out, size_t length) = 0;
  virtual std::expected<void, std::string> flush() = 0;
};

}  // namespace norvane::server
