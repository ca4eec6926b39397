/*
 * Splices caller JSON parameters into a statement over numbered ?N markers in one left-to-right
 * pass. bind_parameters parses the array, renders every literal up front with parameter_literal,
 * then rebuilds the statement byte by byte and reports any marker it could not bind.
 */
#include "ffi/query_binding.h"

#include "ffi/caller_json.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace norvane::ffi {
namespace {

std::string quoted_literal(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // Backslash and the single quote get a preceding backslash, so it's becomes 'it\'s'.
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string parameter_literal(const nlohmann::json& parameter) {
  if (parameter.is_null()) return "NULL";
  if (parameter.is_string()) return quoted_literal(parameter.get_ref<const std::string&>());
  if (parameter.is_array() || parameter.is_object()) return quoted_literal(util::to_json_text(parameter));
  // Numbers and booleans go in unquoted as their JSON text, such as 3.5 or true.
  return util::to_json_text(parameter);
}

std::expected<std::string, std::string> bind_parameters(std::string_view statement,
                                                        const std::optional<std::string>& params_text) {
  auto params = parse_caller_json(params_text ? std::string_view(*params_text) : std::string_view("[]"));
  if (!params) return std::unexpected("query_safe: params JSON error: " + params.error());
  if (!params->is_array()) return std::unexpected(std::string("query_safe: params must be a JSON array"));
  std::vector<std::string> literals;
  literals.reserve(params->size());
  for (const auto& p : *params) literals.push_back(parameter_literal(p));

  std::string bound;
  bound.reserve(statement.size());
  bool unbound = false;
  for (size_t i = 0; i < statement.size();) {
    if (statement[i] != '?') {
      bound.push_back(statement[i++]);
      continue;
    }
    size_t end = i + 1;
    while (end < statement.size() && is_digit(statement[end])) ++end;
    const std::string_view digits = statement.substr(i + 1, end - i - 1);
    size_t number = 0;
    // A marker needs one to nine digits with no leading zero, so "?0", "?01" and a bare "?" all
    // fail. Nine digits keep the number below 10^9, so the sum cannot overflow. With two
    // parameters, "?3" fails the range check below.
    bool valid = !digits.empty() && digits.front() != '0' && digits.size() <= 9;
    if (valid) {
      for (const char d : digits) number = number * 10 + static_cast<size_t>(d - '0');
      valid = number >= 1 && number <= literals.size();
    }
    // The '?' is copied as-is and any digits after it pass through as plain bytes, so the whole
    // statement is still walked before the one unbound error is returned.
    if (!valid) {
      unbound = true;
      bound.push_back(statement[i++]);
      continue;
    }
    bound += literals[number - 1];
    i = end;
  }
  if (unbound) return std::unexpected(std::string("query_safe: unbound placeholder — param count does not match SQL"));
  // This runs after splicing because a NUL can come from the statement or from a parameter string;
  // the position counts bytes of the bound text.
  if (const size_t nul = bound.find('\0'); nul != std::string::npos) {
    return std::unexpected("query_safe: bound SQL has NUL byte: nul byte found in provided data at position: " +
                           std::to_string(nul));
  }
  return bound;
}

}  // namespace norvane::ffi
