// The element step of the vector-literal reader ([0.1, 0.2, 0.3]): the C interface strips
// the brackets and splits at ","; each piece comes here to become one 32-bit float.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace norvane::vector {

// Trims white space and reads the piece as a 32-bit float, rounded to nearest: an
// optional sign, then digits with an optional fraction (1, 1., .5) and exponent (2.5e-3),
// or inf, infinity or nan in any case. Anything else, the empty piece included, gives
// "Invalid float: '{}'" with the trimmed piece.
std::expected<float, std::string> vector_literal_items_next(std::string_view piece);

}  // namespace norvane::vector
