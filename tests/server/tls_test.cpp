// TLS connections against a local TLS test server with certificates made at test time:
// pinning on first use through RemoteClient (127.0.0.1 and INSECURE), a changed
// certificate refused inside connect, CA verification with the server's address checked,
// trust anchors read from PEM files, and writes to a closed TLS connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>

#include "server/known_hosts.h"
#include "server/remote_client.h"
#include "server/tcp_stream.h"
#include "server/tls_stream.h"
#include "server/wire_frame.h"
#include "temp_dir.h"
#include "test_server.h"
#include "util/atomic_file.h"

namespace norvane::server {
namespace {

using testing::make_certificate_authority;
using testing::make_server_certificate;
using testing::query_result_payload;
using testing::TempDir;
using testing::TestIdentity;
using testing::TestServer;

// Options for pinning mode: the given known-hosts path, an empty list of CA files, a stream that
// collects notices, and 5-second timeouts so a stalled connect or read fails the test instead of
// hanging it.
ConnectOptions pinned(uint16_t port, const std::string& known_hosts, std::ostream& notices) {
  ConnectOptions options;
  options.port = port;
  options.known_hosts_path = known_hosts;
  options.notices = &notices;
  options.ca_files = {};
  options.connect_timeout = std::chrono::milliseconds(5000);
  options.read_timeout = std::chrono::milliseconds(5000);
  options.write_timeout = std::chrono::milliseconds(5000);
  return options;
}

// Answers each well-formed query with success, zero rows affected and the data "[1]".
testing::Responder answers_rows() {
  return testing::well_behaved_server(
      [](const std::string&, const auto&) { return query_result_payload(true, 0, std::string("[1]"), std::nullopt); });
}

TEST(TlsPinning, FirstUsePinsThenSameCertificatePassesSilently) {
  TempDir dir;
  // The known-hosts file lies one directory below the temp dir.
  const std::string known_hosts = dir.file("norvane/known_hosts");
  const TestIdentity identity = make_server_certificate("127.0.0.1", nullptr);
  // The server takes exactly two connections, one for each connect block below; with the default
  // of one, the second connect would find no server accepting.
  TestServer server(answers_rows(), identity, 2);
  {
    std::ostringstream notices;
    auto client = RemoteClient::connect(pinned(server.port(), known_hosts, notices));
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(client->authenticate("u", "p"));
    auto rows = client->query("SELECT * FROM t");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->data, "[1]");
    EXPECT_NE(notices.str().find("TOFU: Pinned server certificate for 127.0.0.1:" + std::to_string(server.port())),
              std::string::npos);
  }
  // After the first connect the file holds one line: the pin key, a space, 95 characters and a
  // newline. The exact size rules out any second line.
  const std::string file = util::read_whole_file(known_hosts).value_or("");
  ASSERT_EQ(file.size(), pin_key("127.0.0.1", server.port()).size() + 1 + 95 + 1) << file;
  EXPECT_TRUE(file.starts_with(pin_key("127.0.0.1", server.port()) + " "));
  {
    std::ostringstream notices;
    auto client = RemoteClient::connect(pinned(server.port(), known_hosts, notices));
    ASSERT_TRUE(client) << client.error();
    EXPECT_TRUE(client->ping());
    // A matching pin produces no notice at all.
    EXPECT_EQ(notices.str(), "");
  }
  // The file is byte-for-byte unchanged, so a successful match does not rewrite it.
  EXPECT_EQ(util::read_whole_file(known_hosts).value_or(""), file);
}

TEST(TlsPinning, ChangedCertificateIsRefusedAtConnect) {
  TempDir dir;
  const std::string known_hosts = dir.file("known_hosts");
  TestServer server(answers_rows(), make_server_certificate("127.0.0.1", nullptr));
  // The pin of an earlier certificate of this server.
  const std::string earlier = certificate_fingerprint(std::span<const uint8_t>());
  // The fingerprint of an empty byte span cannot match the server's certificate, so it acts as a
  // pin for some other certificate.
  const std::string file = pin_key("127.0.0.1", server.port()) + " " + earlier + "\n";
  ASSERT_TRUE(util::write_file_atomic(known_hosts, file));

  std::ostringstream notices;
  auto client = RemoteClient::connect(pinned(server.port(), known_hosts, notices));
  ASSERT_FALSE(client);
  // The refusal happens inside connect, before any authentication is tried.
  EXPECT_EQ(client.error(), "TLS handshake failed: Certificate fingerprint mismatch (TOFU)");
  EXPECT_NE(notices.str().find("WARNING: SERVER CERTIFICATE HAS CHANGED!"), std::string::npos);
  // The old pin stays in place; the new certificate is not written over it.
  EXPECT_EQ(util::read_whole_file(known_hosts).value_or(""), file);
  // The server's one connection is used up by the refused handshake, so no frame is ever recorded.
  EXPECT_TRUE(server.received().empty()) << "no request reaches a refused server";
}

TEST(TlsPinning, UnreadableKnownHostsRefusesTheConnection) {
  TempDir dir;
  const std::string known_hosts = dir.file("known_hosts");
  // Creating a directory at the known-hosts path makes the file unreadable; the connection must be
  // refused rather than treated as a first use.
  std::filesystem::create_directories(known_hosts);
  TestServer server(answers_rows(), make_server_certificate("127.0.0.1", nullptr));
  std::ostringstream notices;
  auto client = RemoteClient::connect(pinned(server.port(), known_hosts, notices));
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().starts_with("TLS handshake failed: Cannot read known hosts file")) << client.error();
}

// CA mode is chosen for any host but 127.0.0.1, so it is driven here at the TLS layer over
// a socket to the local test server, naming the address the certificate must hold.
std::expected<std::unique_ptr<ByteStream>, std::string> open_ca_checked(uint16_t port, const std::string& host,
                                                                        CertificateList trusted) {
  // The TCP connection goes to loopback, but the TLS settings name `host`, so the certificate is
  // checked against `host` and not against the socket's address.
  auto address = parse_socket_address("127.0.0.1:" + std::to_string(port));
  if (!address) return std::unexpected(address.error());
  auto socket = open_tcp_connection(*address, {});
  if (!socket) return std::unexpected(socket.error());
  TlsSettings settings;
  settings.host = host;
  settings.port = port;
  settings.trusted = std::move(trusted);
  return open_tls_stream(std::move(*socket), settings);
}

TEST(TlsCertificateAuthority, VerifiesChainAndAddress) {
  TempDir dir;
  const TestIdentity ca = make_certificate_authority("Test CA");
  const TestIdentity other_ca = make_certificate_authority("Other CA");
  ASSERT_TRUE(util::write_file_atomic(dir.file("ca.pem"), ca.certificate_pem));
  const CertificateList trusted = read_pem_certificates(dir.file("ca.pem"));
  ASSERT_EQ(trusted.size(), 1u);

  struct Case {
    const char* name;
    TestIdentity server_identity;
    std::string host;
    CertificateList trusted;
    std::string error_part;  // empty: accepted
  };
  const Case cases[] = {
      {"signed for this address", make_server_certificate("127.0.0.1", &ca), "127.0.0.1", trusted, ""},
      {"signed for another address", make_server_certificate("127.0.0.2", &ca), "127.0.0.1", trusted,
       "IP address mismatch"},
      {"signed by an untrusted CA", make_server_certificate("127.0.0.1", &other_ca), "127.0.0.1", trusted,
       "unable to get local issuer certificate"},
      {"no trust anchors at all", make_server_certificate("127.0.0.1", &ca), "127.0.0.1", {},
       "unable to get local issuer certificate"},
      {"self-signed", make_server_certificate("127.0.0.1", nullptr), "127.0.0.1", trusted, "self-signed"},
  };
  for (const Case& c : cases) {
    // A fresh server per case, because each serves a single connection and is destroyed at the end
    // of the iteration.
    TestServer server(answers_rows(), c.server_identity);
    auto stream = open_ca_checked(server.port(), c.host, c.trusted);
    if (c.error_part.empty()) {
      ASSERT_TRUE(stream) << c.name << ": " << stream.error();
      // A ping and pong round trip shows the stream works after the handshake; the well-behaved
      // responder answers 0x30 with 0x31.
      ASSERT_TRUE(write_frame(**stream, MessageType::Ping, "")) << c.name;
      auto pong = read_frame(**stream);
      ASSERT_TRUE(pong) << c.name;
      EXPECT_EQ(pong->type, MessageType::Pong) << c.name;
    } else {
      ASSERT_FALSE(stream) << c.name;
      EXPECT_TRUE(stream.error().starts_with("TLS handshake failed: certificate verify failed")) << stream.error();
      EXPECT_NE(stream.error().find(c.error_part), std::string::npos) << c.name << ": " << stream.error();
    }
  }
}

// The defaults are tried in order: missing, then empty (no certificates), then two.pem. The count
// of 2 rather than 1 shows the search stops at the first file that yields certificates. A given
// file is used alone, even when it is missing.
TEST(TlsTrustAnchors, ReadFromGivenFileOrFirstUsefulDefault) {
  TempDir dir;
  const TestIdentity a = make_certificate_authority("A");
  const TestIdentity b = make_certificate_authority("B");
  ASSERT_TRUE(util::write_file_atomic(dir.file("empty.pem"), "no certificates here\n"));
  ASSERT_TRUE(util::write_file_atomic(dir.file("two.pem"), a.certificate_pem + b.certificate_pem));
  ASSERT_TRUE(util::write_file_atomic(dir.file("one.pem"), a.certificate_pem));
  std::string broken = a.certificate_pem;
  // Overwrites four characters of the base64 body, just after its first "MII", with '!', which
  // base64 does not use, so the block fails to decode.
  broken.replace(broken.find("MII") + 3, 4, "!!!!");
  ASSERT_TRUE(util::write_file_atomic(dir.file("broken.pem"), broken));

  const std::vector<std::string> defaults = {dir.file("missing.pem"), dir.file("empty.pem"), dir.file("two.pem"),
                                             dir.file("one.pem")};
  EXPECT_EQ(load_trusted_certificates(std::nullopt, defaults).size(), 2u);
  EXPECT_EQ(load_trusted_certificates(dir.file("one.pem"), defaults).size(), 1u);
  EXPECT_TRUE(load_trusted_certificates(dir.file("missing.pem"), defaults).empty()) << "a given file is not replaced";
  // A block that fails to decode yields no certificates at all.
  EXPECT_TRUE(read_pem_certificates(dir.file("broken.pem")).empty());
  // Every default path is absolute.
  for (const std::string& path : default_ca_files()) EXPECT_TRUE(path.starts_with("/")) << path;
}

TEST(TlsStream, WritingToAClosedConnectionNeverRaisesSigpipe) {
  TempDir dir;
  // The responder never answers, so each request makes the server end the connection.
  TestServer server([](const testing::ReceivedFrame&) -> std::optional<std::string> { return std::nullopt; },
                    make_server_certificate("127.0.0.1", nullptr));
  std::ostringstream notices;
  auto client = RemoteClient::connect(pinned(server.port(), dir.file("known_hosts"), notices));
  ASSERT_TRUE(client) << client.error();
  // The first ping fails because the server closes without a reply.
  EXPECT_FALSE(client->ping());
  // Waiting for the server thread makes sure the server has finished with the connection before
  // the sends below.
  server.wait();
  bool send_failed = false;
  // Early sends can still succeed into the socket buffer, so up to 20 pings are tried until one
  // fails at the send step. A SIGPIPE with its default action would end the test process, so
  // reaching the final check is itself proof that none was raised.
  for (int i = 0; i < 20 && !send_failed; ++i) {
    auto pong = client->ping();
    ASSERT_FALSE(pong);
    send_failed = pong.error().starts_with("Failed to send ping: ");
  }
  EXPECT_TRUE(send_failed);
}

}  // namespace
}  // namespace norvane::server
