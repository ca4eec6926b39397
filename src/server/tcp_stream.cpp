/*
 * Opens plain TCP connections for the remote client and moves bytes over them.
 * `open_tcp_connection` creates a close-on-exec socket for the address's family and calls
 * `util::disable_sigpipe_on_socket` on it. It then connects in non-blocking mode, with poll
 * bounding the wait by the connect timeout, and restores the original flags. Last it sets the
 * receive and send timeouts, so later blocking reads and writes end with an error instead of
 * waiting forever. `parse_socket_address` turns IP literal text into a `SocketAddress` without any
 * name lookup, and `TcpStream` loops over send and recv until every requested byte has moved.
 */
#include "server/tcp_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "util/platform.h"

namespace norvane::server {

namespace {

// Accepts one to five ASCII digits and nothing else, so "", "+80" and "8o" fail. The five-digit
// cap keeps `value` at most 99999, so it cannot overflow before the range check. "65536" fails
// that check and "0" is accepted.
std::expected<uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::unexpected(std::string("invalid port"));
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid port"));
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::unexpected(std::string("invalid port"));
  return static_cast<uint16_t>(value);
}

// Splits the count into whole seconds and leftover microseconds, for example 1500 ms becomes 1 s
// and 500000 µs.
timeval to_timeval(std::chrono::milliseconds duration) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return tv;
}

std::expected<void, std::string> set_timeout(int fd, int option, std::chrono::milliseconds duration) {
  // A zero timeout would mean "wait forever" to the socket layer, which is never wanted.
  if (duration.count() <= 0) return std::unexpected(std::string("timeout must be greater than zero"));
  const timeval tv = to_timeval(duration);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(describe_socket_error(errno));
  return {};
}

// Non-blocking mode makes connect return at once with EINPROGRESS instead of waiting for the
// operating system's own timeout. Writability then only says the attempt ended, so SO_ERROR is
// read to learn whether it succeeded. If connect succeeds immediately, the poll is skipped.
std::expected<void, std::string> connect_with_timeout(int fd, const SocketAddress& address,
                                                      std::chrono::milliseconds timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(describe_socket_error(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(describe_socket_error(errno));
    pollfd pfd{fd, POLLOUT, 0};
    int ready;
    do {
      // A poll interrupted by a signal starts again with the full timeout, not the time left.
      ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::unexpected(describe_socket_error(errno));
    // No ready descriptor means the timeout ran out; it is reported with the ETIMEDOUT text.
    if (ready == 0) return std::unexpected(describe_socket_error(ETIMEDOUT));
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return std::unexpected(describe_socket_error(errno));
    if (so_error != 0) return std::unexpected(describe_socket_error(so_error));
  }
  // Restoring the saved flags returns the socket to blocking mode, which the receive and send
  // timeouts set afterwards rely on.
  if (::fcntl(fd, F_SETFL, flags) != 0) return std::unexpected(describe_socket_error(errno));
  return {};
}

}  // namespace

std::string describe_socket_error(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

// For IPv4 only the first octet is compared, so every 127.x.y.z counts. In an IPv4-mapped IPv6
// address (::ffff:a.b.c.d), byte 12 holds that same first IPv4 octet.
bool SocketAddress::is_loopback() const {
  if (storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (storage.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// "[::1]:6969" is split at "]:" into host "::1" and port "6969". Other text is split at its first
// colon, so an unbracketed IPv6 literal such as "::1:80" gives an empty host that inet_pton
// rejects. A host name, or text with no port, also fails.
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  const auto invalid = [] { return std::unexpected(std::string("Invalid address: invalid socket address syntax")); };
  SocketAddress address;
  if (text.starts_with('[')) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return invalid();
    const std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (!port || ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) return invalid();
    // `storage` starts zeroed, so the fields not set here (IPv6 flow info and scope id, the IPv4
    // padding) stay zero.
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(*port);
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return invalid();
  const std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (!port || ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) return invalid();
  v4->sin_family = AF_INET;
  v4->sin_port = htons(*port);
  address.length = sizeof(sockaddr_in);
  return address;
}

std::expected<util::UniqueFd, std::string> open_tcp_connection(const SocketAddress& address,
                                                               const TcpTimeouts& timeouts) {
  // SOCK_CLOEXEC keeps the descriptor out of child processes started with exec.
  util::UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected("Connection failed: " + describe_socket_error(errno));
  util::disable_sigpipe_on_socket(fd.get());
  if (auto connected = connect_with_timeout(fd.get(), address, timeouts.connect); !connected) {
    return std::unexpected("Connection failed: " + connected.error());
  }
  // The timeouts are set only after the connect succeeds, read first, then write. A zero or
  // negative value fails here instead of meaning "no timeout".
  if (auto set = set_timeout(fd.get(), SO_RCVTIMEO, timeouts.read); !set) {
    return std::unexpected("Failed to set read timeout: " + set.error());
  }
  if (auto set = set_timeout(fd.get(), SO_SNDTIMEO, timeouts.write); !set) {
    return std::unexpected("Failed to set write timeout: " + set.error());
  }
  return fd;
}

// send may move fewer bytes than asked, so the loop goes on from the current offset. An
// interrupted call is retried; any other error ends the write, with some bytes possibly already
// sent.
std::expected<void, std::string> TcpStream::write_all(std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = util::send_no_sigpipe(socket_.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(describe_socket_error(errno));
    }
    written += static_cast<size_t>(n);
  }
  return {};
}

// When the peer closes before `length` bytes have arrived, recv returns 0, which becomes
// "unexpected end of file". When the SO_RCVTIMEO timeout runs out, recv fails and that errno is
// reported in words.
std::expected<void, std::string> TcpStream::read_exact(char* out, size_t length) {
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::recv(socket_.get(), out + got, length - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(describe_socket_error(errno));
    }
    if (n == 0) return std::unexpected(std::string("unexpected end of file"));
    got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace norvane::server
