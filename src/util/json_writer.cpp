/*
 * Writes JSON values as text with its own layout for numbers and strings. For doubles,
 * shortest_digits finds the shortest digits that read back to the same value, and append_float
 * lays them out either in plain form or in exponent form. append_value walks arrays and objects
 * with an explicit stack and hands scalars to append_scalar. A negative indent gives compact text;
 * zero or more puts each element on its own line. The public functions at the end are thin
 * wrappers over these templates for both the unordered and the ordered JSON types.
 */
#include "util/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace norvane::util {
namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero value:
// value = 0.DIGITS × 10^point  (point = position of the decimal point).
template <class Float>
void shortest_digits(Float value, std::string& digits, int& point) {
  char buf[64];
  // With a format but no precision, to_chars gives the fewest digits that read back to the same
  // value, e.g. 1234.5 becomes "1.2345e+03".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  // Form: d[.ddd]e±XX
  const char* p = buf;
  digits.clear();
  const char* e = p;
  while (e < end && *e != 'e') ++e;
  // Keeps only the digits before the exponent and drops the point: "12345" in that example.
  for (const char* q = p; q < e; ++q) {
    if (*q >= '0' && *q <= '9') digits.push_back(*q);
  }
  int exponent = 0;
  const char* x = e + 1;
  // from_chars does not accept a leading plus sign, so it is skipped here; a minus sign is parsed
  // with the number.
  if (x < end && *x == '+') ++x;
  std::from_chars(x, end, exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // After trailing zeros are stripped (100, written "1e+02", leaves digits "1"), point is the
  // exponent plus one, so 1234.5 gives point 4, that is 0.12345 × 10^4.
  point = exponent + 1;
}

template <class Float>
void append_float(std::string& out, Float value) {
  // Infinity and NaN have no JSON form, so they are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // signbit also catches -0.0, which compares equal to zero, so it comes out as "-0.0".
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  if (value == 0) {
    out += "0.0";
    return;
  }
  std::string digits;
  int kk = 0;
  shortest_digits(value, digits, kk);
  const int length = static_cast<int>(digits.size());
  const int k = kk - length;  // value = digits × 10^k
  // An integer value whose point lies at most 16 places in is written as its digits padded with
  // zeros plus ".0": 100 (digits "1", kk 3, k 2) becomes "100.0".
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, 0, static_cast<size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(kk), std::string::npos);
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out.push_back('e');
    out += std::to_string(kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

// Starts a new line indented by indent spaces per level.
void append_indent(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

template <class Json>
void append_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      append_float(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      append_json_string(out, v.template get_ref<const std::string&>());
      break;
    // Binary has no JSON text and is written as null; arrays and objects never reach this switch,
    // because append_value opens them itself.
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    default:
      break;
  }
}

// Iterative so that deeply nested documents cannot exhaust the stack.
template <class Json>
void append_value(std::string& out, const Json& root, int indent) {
  struct Frame {
    const Json* container;
    typename Json::const_iterator next;
    bool first;
  };
  std::vector<Frame> stack;
  // Empty containers are closed at once as "{}" or "[]". Any other container gets its opening
  // bracket and a frame whose iterator starts at its first element.
  auto open = [&](const Json& v) {
    if (v.is_object() || v.is_array()) {
      const bool obj = v.is_object();
      if (v.empty()) {
        out += obj ? "{}" : "[]";
        return;
      }
      out.push_back(obj ? '{' : '[');
      stack.push_back(Frame{&v, v.cbegin(), true});
    } else {
      append_scalar(out, v);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const bool obj = top.container->is_object();
    // Once every element is written, an indented closing bracket goes on its own line, one level
    // out from the elements.
    if (top.next == top.container->cend()) {
      const int depth = static_cast<int>(stack.size()) - 1;
      if (indent >= 0) append_indent(out, indent, depth);
      out.push_back(obj ? '}' : ']');
      stack.pop_back();
      continue;
    }
    // A comma goes before every element except the first.
    if (!top.first) out.push_back(',');
    top.first = false;
    if (indent >= 0) append_indent(out, indent, static_cast<int>(stack.size()));
    auto it = top.next++;
    if (obj) {
      append_json_string(out, it.key());
      // With indent, the separator gets a trailing space.
      out += indent >= 0 ? ": " : ":";
    }
    open(*it);  // may push: `top` is not used after this
  }
}

}  // namespace

void append_json_double(std::string& out, double value) { append_float(out, value); }

std::string format_json_double(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

void append_json_float(std::string& out, float value) { append_float(out, value); }

// Goes through the float's own shortest digits, so 0.1f becomes the double 0.1 rather than the
// float's exact binary value widened.
double float_as_json_double(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

std::string format_plain_decimal(double value) {
  // Non-finite values get fixed names. Finite ones are written in full with no exponent, and a
  // conversion error gives "0".
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  // run marks the start of the bytes not yet copied. They are copied in one piece when an escape
  // is needed and again at the end.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      default: break;
    }
    // Bytes from 0x20 up pass through unchanged, including every byte of multibyte UTF-8.
    if (escape == nullptr && c >= 0x20) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (escape) {
      out += escape;
    } else {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// A negative indent gives compact text, with no spaces or newlines.
std::string to_json_text(const nlohmann::json& value, int indent) {
  std::string out;
  append_value(out, value, indent);
  return out;
}

std::string to_json_text(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  append_value(out, value, indent);
  return out;
}

void append_json(std::string& out, const nlohmann::json& value, int indent) { append_value(out, value, indent); }
void append_json(std::string& out, const nlohmann::ordered_json& value, int indent) {
  append_value(out, value, indent);
}

}  // namespace norvane::util
