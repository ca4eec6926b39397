// Payload records of the server wire protocol, in the shared binary encoding: the two the
// client writes (`AuthRequest`, `QueryRequest`) and the three it reads (`AuthResponse`,
// `QueryResult`, `ErrorPayload`). Decoders refuse bad booleans, bad optional tags,
// invalid UTF-8 and a payload that ends early; bytes after the last field are ignored.
// A decode failure is the binary reader's description of the fault.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::server {

struct AuthResponse {
  bool success = false;
  std::optional<std::string> token;
  std::optional<std::string> message;
};

struct QueryResult {
  bool success = false;
  uint64_t rows_affected = 0;
  std::optional<std::string> data;
  std::optional<std::string> error;
};

struct ErrorPayload {
  int32_t code = 0;
  std::string message;
};

std::string encode_auth_request(std::string_view username, std::string_view password);
std::string encode_query_request(std::string_view token, std::string_view query,
                                 const std::optional<std::string>& database);

std::expected<AuthResponse, std::string> decode_auth_response(std::string_view payload);
std::expected<QueryResult, std::string> decode_query_result(std::string_view payload);
std::expected<ErrorPayload, std::string> decode_error_payload(std::string_view payload);

}  // namespace norvane::server
