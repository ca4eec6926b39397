/*
 * Client side of the wire protocol. connect opens a TCP connection with the given timeouts and,
 * when TLS is asked for, wraps it in a TLS stream that either pins the server certificate in the
 * known-hosts file or checks it against loaded CA certificates. Each request goes through
 * exchange, which writes one frame and reads one reply frame. authenticate stores the token that
 * query needs, use_database records the database sent with later queries, and logout drops the
 * token.
 */
#include "server/remote_client.h"

#include <iostream>

#include "server/known_hosts.h"
#include "server/tcp_stream.h"
#include "server/tls_stream.h"
#include "util/clock.h"

namespace norvane::server {

// Built once on first call and then shared; this file only lists the paths and never reads them.
const std::vector<std::string>& default_ca_files() {
  static const std::vector<std::string> files = {
      "/var/lib/norvane-db/server.crt",
      "/var/lib/norvane-db/certs/norvane.crt",
      "/var/lib/norvane/certs/norvane.crt",
  };
  return files;
}

std::expected<RemoteClient, std::string> RemoteClient::connect(const ConnectOptions& options) {
  // Host and port are joined as text for parse_socket_address; the parsed address also tells
  // whether the peer is loopback, which authenticate later checks.
  auto address = parse_socket_address(options.host + ":" + std::to_string(options.port));
  if (!address) return std::unexpected(address.error());
  auto socket = open_tcp_connection(*address, {options.connect_timeout, options.read_timeout, options.write_timeout});
  if (!socket) return std::unexpected(socket.error());
  if (!options.tls) {
    // Plain TCP: the client is marked unencrypted, so authenticate refuses to send a password
    // unless the address is loopback.
    return RemoteClient(std::make_unique<TcpStream>(std::move(*socket)), false, address->is_loopback());
  }

  TlsSettings settings;
  settings.host = options.host;
  settings.port = options.port;
  // INSECURE never turns verification off: it trades CA checks for pinning.
  if (options.host == "127.0.0.1" || options.insecure) {
    settings.pinning = PinningSettings{
        options.known_hosts_path.empty() ? default_known_hosts_path() : options.known_hosts_path,
        options.notices ? options.notices : &std::cerr};
  } else {
    // Without pinning, the server's certificate is checked against those loaded from ca_path and
    // ca_files.
    settings.trusted = load_trusted_certificates(options.ca_path, options.ca_files);
  }
  auto stream = open_tls_stream(std::move(*socket), settings);
  if (!stream) return std::unexpected(stream.error());
  return RemoteClient(std::move(*stream), true, address->is_loopback());
}

std::expected<Frame, std::string> RemoteClient::exchange(MessageType type, std::string_view payload,
                                                         std::string_view send_prefix, std::string_view read_prefix) {
  // Failures carry the caller's prefix, e.g. a send timeout becomes "Failed to send query: "
  // followed by the stream's own message.
  if (auto sent = write_frame(*stream_, type, payload); !sent) {
    return std::unexpected(std::string(send_prefix) + sent.error());
  }
  auto reply = read_frame(*stream_);
  if (!reply) return std::unexpected(std::string(read_prefix) + reply.error());
  // The reply frame is returned whatever its type; each caller checks the type itself.
  return reply;
}

std::expected<AuthResponse, std::string> RemoteClient::authenticate(std::string_view username,
                                                                    std::string_view password) {
  // Checked before anything is sent, so the password never reaches an unencrypted non-loopback
  // stream.
  if (!encrypted_ && !loopback_) {
    return std::unexpected(std::string("Refusing to send a password without TLS to a non-loopback address"));
  }
  auto reply = exchange(MessageType::AuthRequest, encode_auth_request(username, password),
                        "Failed to send auth request: ", "Failed to read auth response: ");
  if (!reply) return std::unexpected(reply.error());
  if (reply->type == MessageType::AuthResponse) {
    auto response = decode_auth_response(reply->payload);
    if (!response) return std::unexpected("Decode error: " + response.error());
    // A decoded reply with success false is a failure and leaves any earlier token in place.
    if (!response->success) return std::unexpected(response->message.value_or("Authentication failed"));
    // Only a successful response replaces the token that query and use_database depend on.
    token_ = response->token;
    return response;
  }
  if (reply->type == MessageType::Error) {
    auto error = decode_error_payload(reply->payload);
    if (!error) return std::unexpected("Decode error: " + error.error());
    return std::unexpected("Auth error: " + error->message);
  }
  return std::unexpected(std::string("Unexpected response type"));
}

std::expected<QueryResult, std::string> RemoteClient::query(std::string_view statement) {
  // No frame is sent before authenticate has stored a token.
  if (!token_) return std::unexpected(std::string("Not authenticated"));
  // Each query carries the current token and the database recorded by use_database.
  auto reply = exchange(MessageType::Query, encode_query_request(*token_, statement, current_database_),
                        "Failed to send query: ", "Failed to read query response: ");
  if (!reply) return std::unexpected(reply.error());
  if (reply->type == MessageType::QueryResult) {
    auto result = decode_query_result(reply->payload);
    if (!result) return std::unexpected("Decode error: " + result.error());
    return result;
  }
  if (reply->type == MessageType::Error) {
    auto error = decode_error_payload(reply->payload);
    if (!error) return std::unexpected("Decode error: " + error.error());
    return std::unexpected("Query error: " + error->message);
  }
  return std::unexpected(std::string("Unexpected response type"));
}

std::expected<void, std::string> RemoteClient::use_database(std::string_view name) {
  // The database is switched by an ordinary USE statement, so it needs a token like any query.
  auto result = query("USE " + std::string(name));
  if (!result) return std::unexpected(result.error());
  if (!result->success) return std::unexpected(result->error.value_or("Failed to switch database"));
  // Recorded only after the server reports success, so after a failure later queries keep naming
  // the previous database.
  current_database_ = std::string(name);
  return {};
}

std::expected<std::chrono::nanoseconds, std::string> RemoteClient::ping() {
  // The time covers writing the ping and reading its reply, measured on a monotonic clock.
  const int64_t start = util::monotonic_nanos();
  auto reply = exchange(MessageType::Ping, {}, "Failed to send ping: ", "Failed to read pong: ");
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != MessageType::Pong) return std::unexpected(std::string("Invalid ping response"));
  return std::chrono::nanoseconds(util::monotonic_nanos() - start);
}

std::expected<void, std::string> RemoteClient::logout() {
  auto reply = exchange(MessageType::Logout, {}, "Failed to send logout: ", "Failed to read logout response: ");
  if (!reply) return std::unexpected(reply.error());
  // The server answers logout with an AuthResponse frame; only then is the local token cleared,
  // after which query fails with "Not authenticated" until authenticate runs again.
  if (reply->type != MessageType::AuthResponse) return std::unexpected(std::string("Logout failed"));
  token_.reset();
  return {};
}

}  // namespace norvane::server
