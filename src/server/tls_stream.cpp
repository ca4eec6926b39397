/*
 * Runs TLS client sessions over an already connected socket. `open_tls_stream` builds a custom BIO
 * method whose read and write call recv and send on the socket descriptor, wraps the socket in
 * `TlsStream`, and calls `init`. `init` limits the protocol to TLS 1.2 through 1.3 and chooses
 * between a CA store filled from DER certificates and a verify callback that checks the leaf
 * fingerprint against the known-hosts file. It then sets the server name checks and completes the
 * handshake. After that, `write_all` and `read_exact` loop over SSL_write_ex and SSL_read_ex, and
 * `failure_text` turns failures into words, preferring what the BIO recorded about the socket.
 * `read_pem_certificates` and `load_trusted_certificates` supply the DER list used in CA mode.
 */
#include "server/tls_stream.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>

#include "server/known_hosts.h"
#include "server/tcp_stream.h"
#include "util/platform.h"

namespace norvane::server {

namespace {

// These deleters let unique_ptr free each OpenSSL object with its matching free function.
struct SslCtxFree { void operator()(SSL_CTX* p) const { SSL_CTX_free(p); } };
struct SslFree { void operator()(SSL* p) const { SSL_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct BioMethodFree { void operator()(BIO_METHOD* p) const { BIO_meth_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BioMethodPtr = std::unique_ptr<BIO_METHOD, BioMethodFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The first queued OpenSSL error in words (the queue is emptied).
std::string openssl_error_text() {
  // The whole queue is drained, not just read, so stale entries cannot appear in a later message.
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    if (text.empty()) {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
  }
  return text.empty() ? std::string("unknown TLS error") : text;
}

// The socket under the TLS session. Writes use send without SIGPIPE; the last socket
// error is kept so failures can be told in the operating system's words.
struct SocketBioState {
  int fd = -1;
  // Cleared at the start of each write_all and read_exact, so failure_text only reports an errno
  // from the current call.
  int last_errno = 0;
  // Set once and never cleared: after the peer has closed, every later failure reads as end of
  // file.
  bool end_of_stream = false;
};

// Retry flags are always cleared because the socket blocks, so any failure is final and OpenSSL
// must not wait to try again. A short count from send is returned to OpenSSL as it is.
int socket_bio_write(BIO* bio, const char* data, int length) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = util::send_no_sigpipe(state->fd, data, static_cast<size_t>(length));
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    state->last_errno = errno;
    return -1;
  }
}

// A recv result of 0 is recorded as end of stream and passed to OpenSSL as 0.
int socket_bio_read(BIO* bio, char* out, int length) {
  auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::recv(state->fd, out, static_cast<size_t>(length), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      state->end_of_stream = true;
      return 0;
    }
    if (errno == EINTR) continue;
    state->last_errno = errno;
    return -1;
  }
}

// Flush reports success and every other control command reports 0; flushing has nothing to do
// because writes go straight to send.
long socket_bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

// The BIO is marked initialised when created; its data pointer is attached later, in init.
int socket_bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Returns null if any setter fails; open_tls_stream turns that into "TLS init error: ...".
BioMethodPtr make_socket_bio_method() {
  BioMethodPtr method(BIO_meth_new(BIO_TYPE_SOURCE_SINK, "norvane socket"));
  if (!method) return nullptr;
  if (BIO_meth_set_write(method.get(), socket_bio_write) != 1 || BIO_meth_set_read(method.get(), socket_bio_read) != 1 ||
      BIO_meth_set_ctrl(method.get(), socket_bio_ctrl) != 1 || BIO_meth_set_create(method.get(), socket_bio_create) != 1) {
    return nullptr;
  }
  return method;
}

// What the pinning verifier needs during the handshake, and what it reports back.
struct PinningCheck {
  // Copied from settings.host unchanged, so an IPv6 literal keeps its brackets in the pin lookup.
  std::string host;
  uint16_t port = 0;
  PinningSettings pinning;
  // Set by the callback when it refuses, so init can report the reason instead of OpenSSL's
  // generic verification error.
  std::string refusal;
};

// Installed with SSL_CTX_set_cert_verify_callback, this replaces OpenSSL's chain verification.
// Only the leaf certificate is encoded to DER and checked with check_pinned_fingerprint. Returning
// 0 with an application error code aborts the handshake. The first i2d_X509 call, with a null
// output, only measures the length.
int pinning_verify_callback(X509_STORE_CTX* store_ctx, void* arg) {
  auto* check = static_cast<PinningCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  const int der_length = leaf ? i2d_X509(leaf, nullptr) : -1;
  if (der_length <= 0) {
    check->refusal = "server sent no usable certificate";
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  std::vector<uint8_t> der(static_cast<size_t>(der_length));
  unsigned char* cursor = der.data();
  i2d_X509(leaf, &cursor);
  auto accepted = check_pinned_fingerprint(check->pinning.known_hosts_path, check->host, check->port,
                                           certificate_fingerprint(der), *check->pinning.notices);
  if (!accepted) {
    check->refusal = accepted.error();
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// The host text without the brackets of an IPv6 literal.
std::string bare_host(const std::string& host) {
  // "[::1]" becomes "::1"; any other text, including a lone "[", comes back unchanged.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The buffer is sized for an IPv6 address, which also covers an IPv4 one; only the return value is
// used.
bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

class TlsStream final : public ByteStream {
 public:
  // bio_state_ holds a copy of the descriptor number, while socket_ keeps ownership of it.
  TlsStream(util::UniqueFd socket, BioMethodPtr method) : socket_(std::move(socket)), method_(std::move(method)) {
    bio_state_.fd = socket_.get();
  }

  std::expected<void, std::string> init(const TlsSettings& settings);

  std::expected<void, std::string> write_all(std::string_view bytes) override {
    bio_state_.last_errno = 0;
    size_t written = 0;
    while (written < bytes.size()) {
      size_t n = 0;
      if (SSL_write_ex(ssl_.get(), bytes.data() + written, bytes.size() - written, &n) != 1) {
        return std::unexpected(failure_text(0));
      }
      written += n;
    }
    return {};
  }

  std::expected<void, std::string> read_exact(char* out, size_t length) override {
    bio_state_.last_errno = 0;
    size_t got = 0;
    while (got < length) {
      size_t n = 0;
      // rc is passed on so SSL_get_error can tell a clean close_notify (SSL_ERROR_ZERO_RETURN)
      // from other failures.
      const int rc = SSL_read_ex(ssl_.get(), out + got, length - got, &n);
      if (rc != 1) return std::unexpected(failure_text(rc));
      got += n;
    }
    return {};
  }

  std::expected<void, std::string> flush() override { return {}; }

 private:
  // Chooses the text in this order. Any peer close, whether a TLS close_notify or a socket end,
  // gives "unexpected end of file", the same text TcpStream uses. A system-call failure with a
  // recorded errno gives the operating system's words, for example when a read times out.
  // Otherwise the first queued OpenSSL error is used.
  std::string failure_text(int rc) {
    const int error = SSL_get_error(ssl_.get(), rc);
    if (error == SSL_ERROR_ZERO_RETURN || bio_state_.end_of_stream) {
      ERR_clear_error();
      return "unexpected end of file";
    }
    if (error == SSL_ERROR_SYSCALL && bio_state_.last_errno != 0) {
      ERR_clear_error();
      return describe_socket_error(bio_state_.last_errno);
    }
    return openssl_error_text();
  }

  // Destroyed in reverse order: the session, then the method its BIO uses, then the socket.
  util::UniqueFd socket_;
  BioMethodPtr method_;
  SocketBioState bio_state_;
  SslCtxPtr ctx_;
  // The verify callback keeps a pointer to this member, so the stream must not move after init;
  // open_tls_stream keeps it on the heap behind a unique_ptr.
  PinningCheck pinning_check_;
  SslPtr ssl_;
};

std::expected<void, std::string> TlsStream::init(const TlsSettings& settings) {
  const auto init_error = [] { return std::unexpected("TLS init error: " + openssl_error_text()); };
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_) return init_error();
  if (SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_3_VERSION) != 1) {
    return init_error();
  }
  // With SSL_VERIFY_PEER, a failed verification ends the handshake in both the CA mode and the
  // pinning mode.
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  // A renegotiation would present a certificate after the checks made at connect.
  SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_RENEGOTIATION);
  // In pinning mode the CA store is left empty, and the callback alone decides whether the
  // certificate is accepted.
  if (settings.pinning) {
    pinning_check_.host = settings.host;
    pinning_check_.port = settings.port;
    pinning_check_.pinning = *settings.pinning;
    SSL_CTX_set_cert_verify_callback(ctx_.get(), pinning_verify_callback, &pinning_check_);
  } else {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx_.get());
    for (const std::string& der : settings.trusted) {
      const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
      X509Ptr cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
      // A certificate the store will not take is skipped; it only narrows what is trusted.
      if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();
    }
  }

  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) return init_error();
  const std::string host = bare_host(settings.host);
  // An IP literal gets no SNI and, in CA mode only, is checked against the certificate's IP
  // addresses. A name always gets SNI but is checked against the certificate only in CA mode. An
  // empty host, for example "[]" after bare_host, gives "Invalid server name".
  if (is_ip_literal(host)) {
    if (!settings.pinning && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str()) != 1) {
      return init_error();
    }
  } else {
    if (host.empty() || SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1) {
      ERR_clear_error();
      return std::unexpected(std::string("Invalid server name"));
    }
    if (!settings.pinning && SSL_set1_host(ssl_.get(), host.c_str()) != 1) {
      ERR_clear_error();
      return std::unexpected(std::string("Invalid server name"));
    }
  }

  // The BIO's data points at bio_state_, a member of this same stream, so it stays valid for as
  // long as the session that owns the BIO.
  BioPtr bio(BIO_new(method_.get()));
  if (!bio) return init_error();
  BIO_set_data(bio.get(), &bio_state_);
  // The same BIO serves both directions, so the session reads and writes through one object over
  // the one socket.
  BIO* raw_bio = bio.release();
  SSL_set_bio(ssl_.get(), raw_bio, raw_bio);  // the session owns the BIO from here on

  // On a blocking socket, SSL_connect runs the whole handshake, including pinning_verify_callback,
  // before it returns.
  const int rc = SSL_connect(ssl_.get());
  if (rc != 1) {
    std::string reason;
    // The reason is chosen in this order: the pin refusal first, then a failed verification
    // result, then the general failure text.
    if (!pinning_check_.refusal.empty()) {
      ERR_clear_error();
      reason = pinning_check_.refusal;
    } else if (const long verify = SSL_get_verify_result(ssl_.get()); verify != X509_V_OK) {
      ERR_clear_error();
      reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    } else {
      reason = failure_text(rc);
    }
    return std::unexpected("TLS handshake failed: " + reason);
  }
  return {};
}

}  // namespace

// Certificates are read until PEM reports that no start line is left, which is the normal end. Any
// other read error, or a certificate that cannot be encoded, drops everything taken from the file,
// so two good blocks followed by a damaged one give an empty list.
CertificateList read_pem_certificates(const std::string& path) {
  BioPtr file(BIO_new_file(path.c_str(), "r"));
  if (!file) {
    ERR_clear_error();
    return {};
  }
  CertificateList certificates;
  for (;;) {
    X509Ptr cert(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      const unsigned long error = ERR_peek_last_error();
      // ERR_peek_last_error looks at the newest queued error, the one the failed read left.
      const bool clean_end = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (!clean_end) return {};  // malformed PEM text: trust nothing from this file
      break;
    }
    const int length = i2d_X509(cert.get(), nullptr);
    if (length <= 0) return {};
    std::string der(static_cast<size_t>(length), '\0');
    unsigned char* cursor = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert.get(), &cursor);
    certificates.push_back(std::move(der));
  }
  return certificates;
}

// An explicit ca_path is used alone, with no fallback to the defaults even when it yields nothing.
// Among the defaults, the first file with at least one certificate wins and later files are never
// merged. If every file fails, the store gets no anchors from here.
CertificateList load_trusted_certificates(const std::optional<std::string>& ca_path,
                                          std::span<const std::string> default_files) {
  if (ca_path) return read_pem_certificates(*ca_path);
  for (const std::string& path : default_files) {
    CertificateList certificates = read_pem_certificates(path);
    if (!certificates.empty()) return certificates;
  }
  return {};
}

// The method is made for each stream and stored in it, so it lives as long as the BIO built from
// it. If init fails, the partly built stream is destroyed and only the error text is returned.
std::expected<std::unique_ptr<ByteStream>, std::string> open_tls_stream(util::UniqueFd socket,
                                                                        const TlsSettings& settings) {
  BioMethodPtr method = make_socket_bio_method();
  if (!method) return std::unexpected("TLS init error: " + openssl_error_text());
  auto stream = std::make_unique<TlsStream>(std::move(socket), std::move(method));
  if (auto ready = stream->init(settings); !ready) return std::unexpected(ready.error());
  return std::unique_ptr<ByteStream>(std::move(stream));
}

}  // namespace norvane::server
