/*
 * Encodes the two client request payloads with util::BinaryWriter and decodes the three server
 * replies with util::BinaryReader, field by field in a fixed order. Each decoder stops at the
 * first field the reader cannot produce and returns that reader's error text. Trailing fields that
 * the records do not keep are still read, so a payload that lacks them fails.
 */
#include "server/wire_payloads.h"

#include "util/binary_codec.h"

namespace norvane::server {

// Reads one field into `target`; the reader's failure becomes the decoder's result.
#define NORVANE_READ_FIELD(target, expr)                 \
  do {                                                   \
    auto field_ = (expr);                                \
    if (!field_) return std::unexpected(field_.error()); \
    target = std::move(*field_);                         \
  } while (false)

// Writes the two strings in order and nothing else; the reserve is only a capacity hint.
std::string encode_auth_request(std::string_view username, std::string_view password) {
  std::string out;
  out.reserve(16 + username.size() + password.size());
  util::BinaryWriter writer(out);
  writer.text(username);
  writer.text(password);
  return out;
}

std::string encode_query_request(std::string_view token, std::string_view query,
                                 const std::optional<std::string>& database) {
  std::string out;
  out.reserve(24 + token.size() + query.size() + 9 + (database ? database->size() : 0));
  util::BinaryWriter writer(out);
  writer.text(token);
  writer.text(query);
  writer.optional_text(database);
  // Every query request ends with a u64 zero after the optional database.
  writer.u64(0);
  return out;
}

std::expected<AuthResponse, std::string> decode_auth_response(std::string_view payload) {
  util::BinaryReader reader(payload);
  AuthResponse response;
  NORVANE_READ_FIELD(response.success, reader.boolean());
  NORVANE_READ_FIELD(response.token, reader.optional_text());
  NORVANE_READ_FIELD(response.message, reader.optional_text());
  // The trailing u64 and boolean must be present for the decode to succeed, but their values are
  // discarded.
  [[maybe_unused]] uint64_t server_field = 0;
  NORVANE_READ_FIELD(server_field, reader.u64());
  [[maybe_unused]] bool server_flag = false;
  NORVANE_READ_FIELD(server_flag, reader.boolean());
  return response;
}

std::expected<QueryResult, std::string> decode_query_result(std::string_view payload) {
  util::BinaryReader reader(payload);
  QueryResult result;
  NORVANE_READ_FIELD(result.success, reader.boolean());
  NORVANE_READ_FIELD(result.rows_affected, reader.u64());
  NORVANE_READ_FIELD(result.data, reader.optional_text());
  NORVANE_READ_FIELD(result.error, reader.optional_text());
  // As in the auth response, the final u64 is required but not kept.
  [[maybe_unused]] uint64_t server_field = 0;
  NORVANE_READ_FIELD(server_field, reader.u64());
  return result;
}

// Unlike the other replies, the message here is a required text with no optional tag, and code is
// a signed 32-bit value.
std::expected<ErrorPayload, std::string> decode_error_payload(std::string_view payload) {
  util::BinaryReader reader(payload);
  ErrorPayload error;
  NORVANE_READ_FIELD(error.code, reader.i32());
  NORVANE_READ_FIELD(error.message, reader.text());
  return error;
}

#undef NORVANE_READ_FIELD

}  // namespace norvane::server
