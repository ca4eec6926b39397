// Password protection of a database file: the Argon2id key derivation (version 0x13,
// 64 MiB, 3 passes, 4 lanes run on the calling thread, 32-byte key) and the check tag
// kept in the header, an HMAC-SHA256 of a fixed text keyed with the derived key, which
// lets an open tell a wrong password from the right one without storing the key.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "storage/database/database_header.h"
#include "storage/db_error.h"

namespace norvane::storage {

using PasswordKey = std::array<uint8_t, 32>;

inline constexpr size_t kMinPasswordBytes = 8;

// Refuses a password shorter than 8 bytes or not valid UTF-8 (the derivation's own checks,
// usable before anything is written).
DbResult<void> validate_password(std::string_view password);

// Derives the 32-byte key of `password` with `salt`.
DbResult<PasswordKey> derive_password_key(std::string_view password, const PasswordSalt& salt);

// The tag stored in the header of a protected file for this key.
PasswordCheckTag password_check_tag(const PasswordKey& key);

// True when `key` produces `expected` (compared in constant time).
bool password_check_matches(const PasswordKey& key, const PasswordCheckTag& expected);

}  // namespace norvane::storage
