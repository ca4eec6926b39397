// Certificates made at test time with OpenSSL: a CA, leaf certificates for an IP address
// (signed by a CA or self-signed), as PEM texts ready for a TLS server or a CA file.
#pragma once
#include <string>

namespace norvane::server::testing {

struct TestIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
};

TestIdentity make_certificate_authority(const std::string& common_name);
// A server certificate naming `ip_address` in its subject alternative names, signed by
// `issuer`, or by itself when `issuer` is null.
TestIdentity make_server_certificate(const std::string& ip_address, const TestIdentity* issuer);

}  // namespace norvane::server::testing
