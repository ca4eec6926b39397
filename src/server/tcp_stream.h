// Plain TCP for the remote client: socket-address literals (IPv4 "a.b.c.d:port" or IPv6
// "[addr]:port"; host names are never resolved), a connect bounded by a timeout, read and
// write timeouts on the socket, and `TcpStream`, the wire protocol's byte stream over it.
// Writes never raise SIGPIPE, even when the peer has gone.
#pragma once
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "server/byte_stream.h"
#include "util/unique_fd.h"

namespace norvane::server {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  bool is_loopback() const;  // 127.0.0.0/8, ::1 and IPv4-mapped loopback
};

// "Invalid address: ..." when `text` is not an IP socket-address literal.
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

struct TcpTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds read{30'000};
  std::chrono::milliseconds write{30'000};
};

// A connected socket with its read and write timeouts set, or "Connection failed: ...",
// "Failed to set read timeout: ..." or "Failed to set write timeout: ...".
std::expected<util::UniqueFd, std::string> open_tcp_connection(const SocketAddress& address,
                                                               const TcpTimeouts& timeouts);

class TcpStream : public ByteStream {
 public:
  explicit TcpStream(util::UniqueFd socket) : socket_(std::move(socket)) {}
  std::expected<void, std::string> write_all(std::string_view bytes) override;
  std::expected<void, std::string> read_exact(char* out, size_t length) override;
  std::expected<void, std::string> flush() override { return {}; }

 private:
  util::UniqueFd socket_;
};

// An operating-system error number in words, e.g. "Connection refused (os error 111)".
std::string describe_socket_error(int error_number);

}  // namespace norvane::server
