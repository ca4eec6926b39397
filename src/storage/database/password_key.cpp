/*
 * Turns a password and salt into a 32-byte key with Argon2id, and makes or checks the HMAC-SHA256
 * tag that shows whether a key is right. The password is validated before derivation. Its working
 * copy is wiped once Argon2 returns.
 */
#include "storage/database/password_key.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include "util/binary_codec.h"

namespace norvane::storage {

namespace {

// The cost settings every key depends on; changing any of them gives different keys, so existing
// files would no longer open.
constexpr uint32_t kArgonMemoryKib = 65536;
constexpr uint32_t kArgonPasses = 3;
constexpr uint32_t kArgonLanes = 4;
constexpr std::string_view kPasswordCheckText = "norvane-password-check";

}  // namespace

DbResult<void> validate_password(std::string_view password) {
  if (password.size() < kMinPasswordBytes) {
    // The length counts bytes, not characters.
    return std::unexpected(DbError::password_too_short("Password must be at least 8 characters long"));
  }
  if (!util::is_valid_utf8(password)) return std::unexpected(DbError::security("Password must be valid UTF-8"));
  return {};
}

DbResult<PasswordKey> derive_password_key(std::string_view password, const PasswordSalt& salt) {
  if (auto valid = validate_password(password); !valid) return std::unexpected(valid.error());
  PasswordKey key{};
  // argon2_ctx instead of argon2id_hash_raw: the context separates lanes from threads,
  // so the four lanes run one after another on the calling thread (same output).
  std::string pwd(password);
  PasswordSalt salt_copy = salt;
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = static_cast<uint32_t>(key.size());
  ctx.pwd = reinterpret_cast<uint8_t*>(pwd.data());
  ctx.pwdlen = static_cast<uint32_t>(pwd.size());
  ctx.salt = salt_copy.data();
  ctx.saltlen = static_cast<uint32_t>(salt_copy.size());
  ctx.t_cost = kArgonPasses;
  ctx.m_cost = kArgonMemoryKib;
  ctx.lanes = kArgonLanes;
  // One thread with four lanes keeps the output equal to a four-thread run while using only the
  // calling thread.
  ctx.threads = 1;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  OPENSSL_cleanse(pwd.data(), pwd.size());
  if (rc != ARGON2_OK) {
    return std::unexpected(DbError::security(std::string("Failed to derive key: ") + argon2_error_message(rc)));
  }
  return key;
}

PasswordCheckTag password_check_tag(const PasswordKey& key) {
  PasswordCheckTag tag{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(kPasswordCheckText.data()), kPasswordCheckText.size(), tag.data(),
       &length);
  return tag;
}

bool password_check_matches(const PasswordKey& key, const PasswordCheckTag& expected) {
  const PasswordCheckTag actual = password_check_tag(key);
  // CRYPTO_memcmp takes the same time wherever the tags differ, so timing does not reveal how much
  // of a guess matched.
  return CRYPTO_memcmp(actual.data(), expected.data(), actual.size()) == 0;
}

}  // namespace norvane::storage
