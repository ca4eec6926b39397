// The library's one JSON writer. Numbers: integers in plain decimal; floats in the
// shortest form that reads back to the same value, always with a fraction or an
// exponent (30.0, 2.5, 1e20, 1e-7, 1.5e300); non-finite floats as null.
// Dynamic objects (nlohmann::json) come out with sorted keys, fixed records
// (nlohmann::ordered_json) in declaration order.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace norvane::util {

// Appends a 64-bit float as described above.
void append_json_double(std::string& out, double value);
std::string format_json_double(double value);
// Appends a 32-bit float in its own shortest form (0.1f gives 0.1, not 0.10000000149011612).
void append_json_float(std::string& out, float value);
// The double whose written form equals a float's shortest form: lets a 32-bit score
// travel in a JSON value and still be written as the float it is.
double float_as_json_double(float value);
// A double in its shortest decimal form, never with an exponent (1e21 -> "1000000000000000000000").
std::string format_plain_decimal(double value);

// Appends `text` as a JSON string literal (quotes and escapes included).
void append_json_string(std::string& out, std::string_view text);

// Compact (indent < 0) or pretty (indent spaces per level) JSON text of `value`.
std::string to_json_text(const nlohmann::json& value, int indent = -1);
std::string to_json_text(const nlohmann::ordered_json& value, int indent = -1);
void append_json(std::string& out, const nlohmann::json& value, int indent = -1);
void append_json(std::string& out, const nlohmann::ordered_json& value, int indent = -1);

}  // namespace norvane::util
