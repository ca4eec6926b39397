// `RemoteClient`: one connection to a database server, plain TCP or TLS (CA-verified, or
// pinned on first use for 127.0.0.1 and INSECURE connections), with six synchronous
// operations: connect, authenticate, use_database, query, ping and logout. Each operation
// writes one request frame and reads one reply frame on the caller's thread. Failures
// are message texts. Destroying the client closes the connection without a logout.
//
// A password only leaves over TLS or towards a loopback address.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "server/byte_stream.h"
#include "server/wire_frame.h"
#include "server/wire_payloads.h"

namespace norvane::server {

// CA files tried in order when no CA file is given. A file relative to the working
// directory is never among them: a trust anchor must not depend on where the host runs.
const std::vector<std::string>& default_ca_files();

struct ConnectOptions {
  std::string host = "127.0.0.1";
  std::optional<std::string> ca_path;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds read_timeout{30'000};
  std::chrono::milliseconds write_timeout{30'000};
  uint16_t port = 6969;
  bool tls = true;
  bool insecure = false;

  // Where trust comes from, replaceable for tests: the known-hosts file (empty: the user's
  // own), the CA files tried without `ca_path`, and the stream for pinning notices
  // (null: standard error).
  std::string known_hosts_path;
  std::vector<std::string> ca_files = default_ca_files();
  std::ostream* notices = nullptr;
};

class RemoteClient {
 public:
  static std::expected<RemoteClient, std::string> connect(const ConnectOptions& options);

  // The accepted response (its token kept), or the refusal or failure text.
  std::expected<AuthResponse, std::string> authenticate(std::string_view username, std::string_view password);
  std::expected<void, std::string> use_database(std::string_view name);
  // The server's answer whether it reports success or failure.
  std::expected<QueryResult, std::string> query(std::string_view statement);
  std::expected<std::chrono::nanoseconds, std::string> ping();
  std::expected<void, std::string> logout();

  const std::optional<std::string>& token() const { return token_; }
  const std::optional<std::string>& current_database() const { return current_database_; }

 private:
  RemoteClient(std::unique_ptr<ByteStream> stream, bool encrypted, bool loopback)
      : stream_(std::move(stream)), encrypted_(encrypted), loopback_(loopback) {}

  // Writes one request and reads its reply; failures carry the operation's prefixes.
  std::expected<Frame, std::string> exchange(MessageType type, std::string_view payload, std::string_view send_prefix,
                                             std::string_view read_prefix);

  std::optional<std::string> token_;
  std::optional<std::string> current_database_;
  std::unique_ptr<ByteStream> stream_;
  bool encrypted_ = false;
  bool loopback_ = false;
};

}  // namespace norvane::server
