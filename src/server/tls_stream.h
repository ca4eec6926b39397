// TLS 1.2/1.3 client sessions over a connected socket, as the remote client's byte
// stream. Two ways to trust the server: certificate authorities (peer verification on and
// the server's IP address or name checked against the certificate) or pinning on first
// use (the end-entity certificate's fingerprint checked against the known-hosts file; the
// handshake signatures are still checked by the TLS library). The handshake runs inside
// `open_tls_stream`, so a refused certificate never yields a stream. Socket writes go
// through a send that cannot raise SIGPIPE.
#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "server/byte_stream.h"
#include "util/unique_fd.h"

namespace norvane::server {

// DER bytes of trusted CA certificates.
using CertificateList = std::vector<std::string>;

// Every CERTIFICATE block of a PEM file; empty when the file cannot be read or its PEM
// text is malformed.
CertificateList read_pem_certificates(const std::string& path);

// The trust anchors: the given file's certificates, or those of the first default file
// that yields at least one.
CertificateList load_trusted_certificates(const std::optional<std::string>& ca_path,
                                          std::span<const std::string> default_files);

struct PinningSettings {
  std::string known_hosts_path;
  std::ostream* notices = nullptr;  // notice and warning box; standard error in use
};

struct TlsSettings {
  std::string host;  // checked against the certificate (CA mode) or the pin key's host
  uint16_t port = 0;
  CertificateList trusted;                // CA mode
  std::optional<PinningSettings> pinning;  // set: pin on first use instead of CA checks
};

// "TLS init error: ...", "Invalid server name" or "TLS handshake failed: ..." on failure.
std::expected<std::unique_ptr<ByteStream>, std::string> open_tls_stream(util::UniqueFd socket,
                                                                        const TlsSettings& settings);

}  // namespace norvane::server
