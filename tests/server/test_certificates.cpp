/*
 * Creates P-256 keys and X.509 v3 certificates in memory with OpenSSL and returns them as PEM
 * text. Both public functions go through build(), which makes the key and the certificate, signs
 * with the issuer's key when an issuer is given and with the new key otherwise, and writes both
 * out through memory BIOs. An issuer identity comes back in as PEM and is parsed again, so a CA
 * made here can sign a later certificate. A static counter gives the certificates made in one
 * process increasing serials.
 */
#include "test_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace norvane::server::testing {

namespace {

// These deleters free each OpenSSL object on every path, including when require throws halfway
// through build.
struct KeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct CertFree { void operator()(X509* p) const { X509_free(p); } };
struct BioFree { void operator()(BIO* p) const { BIO_free(p); } };
struct ExtFree { void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;

// Turns a failed OpenSSL step into an exception whose text is the short tag naming that step.
void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Copies the whole contents of a memory BIO into a string, while the BIO keeps its own buffer.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

// Gives null when the text holds no readable key; build only calls it when an issuer is given.
KeyPtr read_key(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

CertPtr read_cert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  require(ext && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

TestIdentity build(const std::string& common_name, const std::string* ip_address, bool is_ca,
                   const TestIdentity* issuer) {
  KeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key");
  CertPtr cert(X509_new());
  require(cert != nullptr, "cert");
  // The version field 2 means X.509 v3, which is the version that carries the extensions added
  // below.
  X509_set_version(cert.get(), 2);
  // The first certificate gets serial 1001, the next 1002, and so on for the life of the process.
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  // Valid from one hour in the past until 30 days ahead (86400 s × 30).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  require(X509_set_pubkey(cert.get(), key.get()) == 1, "pubkey");

  // With no issuer, the signer certificate and key are the new ones, so the certificate is
  // self-signed and its issuer name equals its own subject.
  CertPtr issuer_cert = issuer ? read_cert(issuer->certificate_pem) : nullptr;
  KeyPtr issuer_key = issuer ? read_key(issuer->private_key_pem) : nullptr;
  X509* signer_cert = issuer_cert ? issuer_cert.get() : cert.get();
  EVP_PKEY* signer_key = issuer_key ? issuer_key.get() : key.get();
  require(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer_cert)) == 1, "issuer");

  // A CA gets a critical CA:TRUE plus key usage for signing certificates and CRLs; a leaf gets
  // CA:FALSE and, when an address is given, the IP subject alternative name.
  add_extension(cert.get(), signer_cert, NID_basic_constraints, is_ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (is_ca) add_extension(cert.get(), signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (ip_address) add_extension(cert.get(), signer_cert, NID_subject_alt_name, ("IP:" + *ip_address).c_str());
  require(X509_sign(cert.get(), signer_key, EVP_sha256()) > 0, "sign");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  require(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "cert pem");
  require(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
  // The certificate PEM comes first and the unencrypted private key second, matching the field
  // order of TestIdentity.
  return {bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

}  // namespace

TestIdentity make_certificate_authority(const std::string& common_name) {
  return build(common_name, nullptr, true, nullptr);
}

TestIdentity make_server_certificate(const std::string& ip_address, const TestIdentity* issuer) {
  return build("test server " + ip_address, &ip_address, false, issuer);
}

}  // namespace norvane::server::testing
