// Parameter binding of norvane_query_safe: markers ?1..?N in a statement are replaced by
// literals of the statement language. Each parameter becomes exactly one literal whatever
// it holds: strings are quoted with backslash escapes (the lexer's escape), arrays and
// objects become quoted strings of their JSON text, so no parameter can change the
// statement around it.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace norvane::ffi {

// The literal one parameter binds as.
std::string parameter_literal(const nlohmann::json& parameter);
// The bound statement, or the last-error message of a failed binding. `params_text`
// nullopt means "[]".
std::expected<std::string, std::string> bind_parameters(std::string_view statement,
                                                        const std::optional<std::string>& params_text);

}  // namespace norvane::ffi
