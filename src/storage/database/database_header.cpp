/*
 * Encodes and decodes the header kept on page 0 and supplies the flush token and the magic check
 * used around it. `encode` writes the fields in a fixed order through `BinaryWriter`, with the
 * salt and the password check tag present only when set. `encode_page` pads that to a full page
 * and stores the flush token at its fixed offset. `decode` reads the same order back, turning each
 * decoder failure into a Serialization error through `lift`. Only after every field is read does
 * it reject a wrong magic or page size.
 */
#include "storage/database/database_header.h"

#include <algorithm>

#include "util/binary_codec.h"
#include "util/platform.h"

namespace norvane::storage {

namespace {

// The count of `Protection` values the variant decoder accepts: an index of 0, 1 or 2 decodes, and
// 3 or more fails.
constexpr uint32_t kProtectionVariants = 3;

// Maps a decoder failure to the engine's Serialization error, keeping the decoder's text.
template <class T>
DbResult<T> lift(std::expected<T, std::string> value) {
  // The decoder's message is moved into the error, so its text reaches the caller unchanged.
  if (!value) return std::unexpected(DbError::serialization(std::move(value.error())));
  return std::move(*value);
}

}  // namespace

std::string DatabaseHeader::encode() const {
  std::string out;
  // 106 bytes is the longest encoding: 58 base bytes, plus 16 of salt, plus 32 of check tag.
  out.reserve(106);
  util::BinaryWriter w(out);
  w.u32(magic);
  w.u32(version);
  w.u32(page_size);
  w.u64(page_count);
  w.u32(shutdown_mark);
  w.u32(root_page);
  w.u64(last_flush);
  w.i64(created_at);
  w.i64(modified_at);
  w.variant(static_cast<uint32_t>(protection));
  // The one-byte tag tells `decode` whether 16 salt bytes follow; `decode` reads it back through
  // `option_tag`.
  w.u8(salt ? 1 : 0);
  if (salt) w.raw(std::span<const uint8_t>(*salt));
  w.boolean(auto_create_tables);
  // The tag is written only on a password-protected header that holds one, so an unprotected
  // header never carries it, even when `password_check` is set.
  if (is_protected() && password_check) w.raw(std::span<const uint8_t>(*password_check));
  return out;
}

std::string DatabaseHeader::encode_page() const {
  std::string page = encode();
  // Zero padding first, then the token: offset 128 lies past the 106-byte longest header, so the
  // token never overwrites header bytes.
  page.resize(io::kPageSize, '\0');
  util::store_le(page.data() + page_zero_layout::kFlushTokenAt, flush_token);
  return page;
}

DbResult<DatabaseHeader> DatabaseHeader::decode(std::span<const uint8_t> bytes) {
  util::BinaryReader r(bytes);
  DatabaseHeader h;
// Each read stops `decode` at the first failing field and returns that field's Serialization
// error; later fields are not read.
#define NORVANE_READ(field, call)            \
  do {                                       \
    auto value_ = lift(r.call);              \
    if (!value_) return std::unexpected(value_.error()); \
    field = *value_;                         \
  } while (0)
  NORVANE_READ(h.magic, u32());
  NORVANE_READ(h.version, u32());
  NORVANE_READ(h.page_size, u32());
  NORVANE_READ(h.page_count, u64());
  NORVANE_READ(h.shutdown_mark, u32());
  NORVANE_READ(h.root_page, u32());
  NORVANE_READ(h.last_flush, u64());
  NORVANE_READ(h.created_at, i64());
  NORVANE_READ(h.modified_at, i64());
  uint32_t protection = 0;
  // The text is the message the decoder reports for an index outside the accepted range.
  NORVANE_READ(protection, variant(kProtectionVariants, "variant index 0 <= i < 3"));
  h.protection = static_cast<Protection>(protection);
  bool has_salt = false;
  NORVANE_READ(has_salt, option_tag());
  // Without the tag, `salt` stays nullopt and the next byte is read as the auto-create flag.
  if (has_salt) {
    auto raw = lift(r.raw(16));
    if (!raw) return std::unexpected(raw.error());
    PasswordSalt salt{};
    std::copy(raw->begin(), raw->end(), salt.begin());
    h.salt = salt;
  }
  NORVANE_READ(h.auto_create_tables, boolean());
#undef NORVANE_READ
  // The check tag follows on protected files; a page that ends early or holds only the
  // zero padding there is a protected file written before the tag existed.
  if (h.is_protected() && r.remaining() >= sizeof(PasswordCheckTag)) {
    auto raw = r.raw(sizeof(PasswordCheckTag));
    // A failed raw read or 32 zero bytes leaves `password_check` empty, so such a file opens
    // without a password check.
    if (raw && std::any_of(raw->begin(), raw->end(), [](uint8_t b) { return b != 0; })) {
      PasswordCheckTag tag{};
      std::copy(raw->begin(), raw->end(), tag.begin());
      h.password_check = tag;
    }
  }
  // These checks run only after a full decode, so a page that ends early fails as Serialization
  // rather than as an invalid header; the version is not checked here.
  if (h.magic != kDatabaseMagic || h.page_size != io::kPageSize) {
    return std::unexpected(DbError::invalid_header());
  }
  // The token is read only when `bytes` holds at least 136 bytes (offset 128 plus 8); a shorter
  // span leaves it at 0.
  if (bytes.size() >= page_zero_layout::kFlushTokenAt + sizeof(uint64_t)) {
    h.flush_token = util::load_le<uint64_t>(bytes.data() + page_zero_layout::kFlushTokenAt);
  }
  return h;
}

DbResult<uint64_t> new_flush_token() {
  uint64_t token = 0;
  // It draws again on 0, because 0 marks a file without a token; a failed draw returns a Security
  // error at once.
  while (token == 0) {
    if (!util::secure_random_bytes(&token, sizeof token)) {
      return std::unexpected(DbError::security("Failed to generate the flush token"));
    }
  }
  return token;
}

std::optional<uint32_t> file_magic(std::span<const uint8_t> start) {
  // A span of 0 to 3 bytes gives nullopt; anything longer reads only the first four bytes.
  if (start.size() < page_zero_layout::kMagicAt + sizeof(uint32_t)) return std::nullopt;
  return util::load_le<uint32_t>(start.data() + page_zero_layout::kMagicAt);
}

}  // namespace norvane::storage
