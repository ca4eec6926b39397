// An in-memory byte stream for frame tests: reads come from a given input, writes are
// collected, and every read and write can be counted.
#pragma once
#include <cstring>
#include <string>

#include "server/byte_stream.h"

namespace norvane::server::testing {

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(std::string input = {}) : input_(std::move(input)) {}
  std::expected<void, std::string> write_all(std::string_view bytes) override {
    ++writes;
    written.append(bytes);
    return {};
  }
  std::expected<void, std::string> read_exact(char* out, size_t length) override {
    if (length > input_.size() - consumed) return std::unexpected(std::string("unexpected end of file"));
    std::memcpy(out, input_.data() + consumed, length);
    consumed += length;
    return {};
  }
  std::expected<void, std::string> flush() override {
    ++flushes;
    return {};
  }

  std::string written;
  size_t consumed = 0;
  int writes = 0;
  int flushes = 0;

 private:
  std::string input_;
};

}  // namespace norvane::server::testing
