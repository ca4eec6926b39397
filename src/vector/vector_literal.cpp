/*
 * Turns one comma-separated piece of a vector literal into a float, trimming white space first and
 * quoting the trimmed text on failure.
 */
#include "vector/vector_literal.h"

#include "util/number_text.h"
#include "util/unicode.h"

namespace norvane::vector {

std::expected<float, std::string> vector_literal_items_next(std::string_view piece) {
  const std::string_view text = util::trim_white_space(piece);
  if (auto value = util::parse_decimal_float(text)) return *value;
  return std::unexpected("Invalid float: '" + std::string(text) + "'");
}

}  // namespace norvane::vector
