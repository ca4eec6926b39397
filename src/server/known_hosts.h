// Trust on first use for server certificates: the SHA-256 fingerprint of a server's
// end-entity certificate is recorded in the user's known-hosts file ("host:port
// fingerprint" lines) on first contact, and later contacts must present the same one.
// The check fails closed: only a missing file means "no entry"; a file that exists but
// cannot be read refuses the certificate and is never rewritten.
#pragma once
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace norvane::server {

inline constexpr std::string_view kFingerprintMismatch = "Certificate fingerprint mismatch (TOFU)";

// 32 lowercase hex pairs joined by ":" (95 characters).
std::string certificate_fingerprint(std::span<const uint8_t> der);
// "host:port", the host text unchanged.
std::string pin_key(std::string_view host, uint16_t port);
// "<config dir>/norvane/known_hosts", the config dir being "." when none is known.
std::string default_known_hosts_path();

// Accepts `fingerprint` for `host`:`port` when the file's first line with that key holds
// exactly it, or when there is no such line (the line is then appended and a notice
// written to `notices`). A different fingerprint writes the warning box to `notices`
// and fails with kFingerprintMismatch.
std::expected<void, std::string> check_pinned_fingerprint(const std::string& known_hosts_path, std::string_view host,
                                                          uint16_t port, std::string_view fingerprint,
                                                          std::ostream& notices);

}  // namespace norvane::server
