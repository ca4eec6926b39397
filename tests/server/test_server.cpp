/*
 * Runs a loopback TCP server on its own thread that accepts up to `connections` clients one after
 * another. Each client can be wrapped in TLS; its byte stream is split into frames, and each frame
 * is stored under a mutex for the test thread and then answered with whatever the Responder
 * returns. A nullopt reply or a failed write ends that client. The constructor binds the socket
 * and starts the thread, and wait() or the destructor joins it. The free functions encode replies
 * in the same frame layout and in the payload field order that the client decoders read.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "util/binary_codec.h"

namespace norvane::server::testing {

namespace {

struct CtxFree { void operator()(SSL_CTX* p) const { SSL_CTX_free(p); } };
struct SslFree { void operator()(SSL* p) const { SSL_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct KeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct CertFree { void operator()(X509* p) const { X509_free(p); } };

// One accepted connection, plain or TLS, read and written whole.
class Connection {
 public:
  // The Connection borrows both the descriptor and the SSL object; serve keeps ownership of both.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Loops until exactly `length` bytes have arrived. It returns false on an error or when the peer
  // ends the stream first, e.g. an EOF after 3 of the 6 header bytes, and false means the
  // connection is finished.
  bool read_exact(char* out, size_t length) {
    size_t got = 0;
    while (got < length) {
      if (ssl_) {
        size_t n = 0;
        // SSL_read_ex returns 1 only after reading at least one byte, so got always advances.
        if (SSL_read_ex(ssl_, out + got, length - got, &n) != 1) return false;
        got += n;
      } else {
        const ssize_t n = ::recv(fd_, out + got, length - got, 0);
        // A recv result of 0 means the peer closed the connection; a negative result is an error.
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
      }
    }
    return true;
  }
  bool write_all(const std::string& bytes) {
    if (ssl_) {
      size_t n = 0;
      // Without partial-write mode, SSL_write_ex succeeds only after the whole buffer is written,
      // so one call is enough; an empty reply skips the call.
      return bytes.empty() || SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1;
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
      // MSG_NOSIGNAL stops a write to a closed peer from raising SIGPIPE on the plain path.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Builds a TLS server context from the identity's PEM texts. Any parse or load failure throws, and
// because serve calls this, the throw happens on the server thread.
std::unique_ptr<SSL_CTX, CtxFree> server_context(const TestIdentity& identity) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_server_method()));
  std::unique_ptr<BIO, BioFree> cert_bio(
      BIO_new_mem_buf(identity.certificate_pem.data(), static_cast<int>(identity.certificate_pem.size())));
  std::unique_ptr<X509, CertFree> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<BIO, BioFree> key_bio(
      BIO_new_mem_buf(identity.private_key_pem.data(), static_cast<int>(identity.private_key_pem.size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!ctx || !cert || !key || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    throw std::runtime_error("test server TLS context");
  }
  return ctx;
}

}  // namespace

// Port 0 lets the kernel pick a free port, and getsockname reads back the chosen one. port_ is set
// before the thread starts, so port() is valid as soon as construction returns.
TestServer::TestServer(Responder responder, std::optional<TestIdentity> tls, int connections)
    : responder_(std::move(responder)), tls_(std::move(tls)), connections_(connections) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), 8) != 0 || ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server listen");
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts last, after every member that serve uses has been set.
  thread_ = std::thread([this] { serve(); });
}

// Shutting down the listener makes an accept still blocked in serve fail, so serve returns and the
// join can finish.
TestServer::~TestServer() {
  ::shutdown(listener_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

// Joins the server thread, which ends after `connections` clients have been served or when an
// accept fails.
void TestServer::wait() {
  if (thread_.joinable()) thread_.join();
}

std::vector<ReceivedFrame> TestServer::received() const {
  // Returns a copy taken under the lock, because serve appends to the list from its own thread.
  std::lock_guard lock(mutex_);
  return received_;
}

void TestServer::serve() {
  // A client that hangs up mid-reply must not take the test process down.
  sigset_t pipe_only;
  // Blocks SIGPIPE for this thread only; the plain path already passes MSG_NOSIGNAL, so the mask
  // covers the writes this thread makes through OpenSSL.
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);

  std::unique_ptr<SSL_CTX, CtxFree> ctx;
  if (tls_) ctx = server_context(*tls_);
  // Clients are served one at a time, in order; a later client waits in the listen backlog of 8
  // until the earlier one ends.
  for (int i = 0; i < connections_; ++i) {
    util::UniqueFd client(::accept(listener_.get(), nullptr, nullptr));
    // An accept failure, such as the one the destructor's shutdown causes, ends serving.
    if (!client) return;
    std::unique_ptr<SSL, SslFree> ssl;
    if (ctx) {
      ssl.reset(SSL_new(ctx.get()));
      SSL_set_fd(ssl.get(), client.get());
      // A failed handshake still uses up one of the `connections` turns, and its error queue is
      // cleared so it does not affect the next connection's calls.
      if (SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        continue;
      }
    }
    // ssl is declared after client, so the SSL object is freed before the descriptor is released.
    Connection connection(client.get(), ssl.get());
    for (;;) {
      ReceivedFrame frame;
      char header[6];
      if (!connection.read_exact(header, sizeof header)) break;
      // The header is a 4-byte big-endian length, a version byte (header[4], which is not checked
      // here) and a type byte. The length counts the version and type bytes plus the payload: 00
      // 00 00 05 01 10 means a 3-byte payload of type 0x10.
      const uint32_t length = (uint32_t{static_cast<uint8_t>(header[0])} << 24) |
                              (uint32_t{static_cast<uint8_t>(header[1])} << 16) |
                              (uint32_t{static_cast<uint8_t>(header[2])} << 8) | uint32_t{static_cast<uint8_t>(header[3])};
      frame.type = static_cast<uint8_t>(header[5]);
      // Lengths 0 and 1 give an empty payload instead of wrapping around to a huge size.
      frame.payload.resize(length >= 2 ? length - 2 : 0);
      if (!frame.payload.empty() && !connection.read_exact(frame.payload.data(), frame.payload.size())) break;
      // raw rebuilds the frame exactly as it was read, header included.
      frame.raw = std::string(header, sizeof header) + frame.payload;
      {
        std::lock_guard lock(mutex_);
        // The frame is recorded before the responder runs, so received() shows it even when the
        // reply ends the connection.
        received_.push_back(frame);
      }
      auto reply = responder_(frame);
      // A nullopt reply or a failed write ends this client's loop, and serve moves on to its next
      // accept.
      if (!reply || !connection.write_all(*reply)) break;
    }
    // Clears errors left by the last failed read or write before the next client is served.
    ERR_clear_error();
  }
}

// Encodes the header that serve parses: payload "abc" with type 0x11 gives 00 00 00 05 01 11
// followed by "abc". The version defaults to 1.
std::string reply_frame(uint8_t type, const std::string& payload, uint8_t version) {
  const uint32_t length = static_cast<uint32_t>(payload.size() + 2);
  std::string out;
  out.push_back(static_cast<char>(length >> 24));
  out.push_back(static_cast<char>((length >> 16) & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(version));
  out.push_back(static_cast<char>(type));
  return out + payload;
}

// The fields go in this order: success, token, message, then a fixed u64 and a final false flag;
// the decoder tests cut off or alter that last flag byte.
std::string auth_response_payload(bool success, std::optional<std::string> token, std::optional<std::string> message) {
  std::string out;
  util::BinaryWriter writer(out);
  writer.boolean(success);
  writer.optional_text(token);
  writer.optional_text(message);
  writer.u64(3600);
  writer.boolean(false);
  return out;
}

// The fields are a success byte, rows_affected as a u64, data and error as optional texts, and a
// fixed u64 as the fifth field. With one-byte booleans and 8-byte integers, the data tag sits at
// offset 9.
std::string query_result_payload(bool success, uint64_t rows_affected, std::optional<std::string> data,
                                 std::optional<std::string> error) {
  std::string out;
  util::BinaryWriter writer(out);
  writer.boolean(success);
  writer.u64(rows_affected);
  writer.optional_text(data);
  writer.optional_text(error);
  writer.u64(12);
  return out;
}

// A signed 32-bit code followed by the message text.
std::string error_payload(int32_t code, const std::string& message) {
  std::string out;
  util::BinaryWriter writer(out);
  writer.i32(code);
  writer.text(message);
  return out;
}

Responder well_behaved_server(QueryHandler on_query) {
  // Dispatches on the raw type byte. 0x01 gets a 0x02 reply carrying token "tok", 0x03 gets a 0x02
  // reply without a token, 0x30 gets an empty 0x31, and 0x10 gets a 0x11 carrying on_query's
  // payload. Any other type closes the connection.
  return [on_query = std::move(on_query)](const ReceivedFrame& frame) -> std::optional<std::string> {
    switch (frame.type) {
      case 0x01:
        return reply_frame(0x02, auth_response_payload(true, "tok", std::nullopt));
      case 0x03:
        return reply_frame(0x02, auth_response_payload(true, std::nullopt, std::nullopt));
      case 0x30:
        return reply_frame(0x31, "");
      case 0x10: {
        // A query payload is the token text, the query text and an optional database; if any of
        // these reads fails, the responder closes the connection instead of answering.
        util::BinaryReader reader(frame.payload);
        auto token = reader.text();
        auto query = reader.text();
        auto database = reader.optional_text();
        if (!token || !query || !database) return std::nullopt;
        return reply_frame(0x11, on_query(*query, *database));
      }
      default:
        return std::nullopt;
    }
  };
}

}  // namespace norvane::server::testing
