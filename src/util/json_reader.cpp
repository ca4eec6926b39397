#include "util/json_reader.h"

#include <limits>
#include <set>

namespace norvane::util {
namespace {

struct ParseAbort {
  std::string message;
};

std::string strip_exception_prefix(std::string text) {
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find("] ");
    if (close != std::string::npos) text.erase(0, close + 2);
  }
  return text;
}

// Whether the arrays and objects of `text` nest deeper than `limit`, counted over the
// brackets outside strings in one pass; parsing (and every later copy of the value) then
// never meets a deeper value. Text that is not JSON may be refused here before the parser
// would name its syntax error.
bool nests_deeper_than(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

template <class Json>
std::expected<Json, std::string> parse_impl(std::string_view text, JsonParseOptions options) {
  if (options.max_depth > 0 && nests_deeper_than(text, options.max_depth)) {
    return std::unexpected("nesting deeper than " + std::to_string(options.max_depth) + " levels");
  }
  std::vector<std::set<std::string>> keys;
  const bool need_callback = options.reject_duplicate_keys;
  typename Json::parser_callback_t callback = nullptr;
  if (need_callback) {
    callback = [&](int /*depth*/, nlohmann::json::parse_event_t event, Json& parsed) -> bool {
      using E = nlohmann::json::parse_event_t;
      if (event == E::object_start) {
        keys.emplace_back();
      } else if (event == E::object_end) {
        if (!keys.empty()) keys.pop_back();
      } else if (event == E::key && !keys.empty()) {
        const auto& name = parsed.template get_ref<const std::string&>();
        if (!keys.back().insert(name).second) throw ParseAbort{"duplicate field `" + name + "`"};
      }
      return true;
    };
  }
  try {
    return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
  } catch (const ParseAbort& abort) {
    return std::unexpected(abort.message);
  } catch (const std::exception& e) {
    return std::unexpected(strip_exception_prefix(e.what()));
  }
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json(std::string_view text, JsonParseOptions options) {
  return parse_impl<nlohmann::json>(text, options);
}

std::expected<nlohmann::ordered_json, std::string> parse_ordered_json(std::string_view text,
                                                                      JsonParseOptions options) {
  return parse_impl<nlohmann::ordered_json>(text, options);
}

std::expected<uint64_t, std::string> json_to_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
    return std::unexpected("invalid value: integer `" + std::to_string(i) + "`, expected u64");
  }
  return std::unexpected(std::string("invalid type: ") + v.type_name() + ", expected u64");
}

std::expected<int64_t, std::string> json_to_i64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return std::unexpected("invalid value: integer `" + std::to_string(u) + "`, expected i64");
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::unexpected(std::string("invalid type: ") + v.type_name() + ", expected i64");
}

std::expected<RecordReader, std::string> RecordReader::open(const nlohmann::json& value,
                                                            std::initializer_list<std::string_view> fields,
                                                            std::string_view record_name) {
  if (!value.is_object() && !value.is_array()) {
    return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected struct " +
                           std::string(record_name));
  }
  return RecordReader(&value, std::vector<std::string_view>(fields), record_name);
}

const nlohmann::json* RecordReader::find(std::string_view field) const {
  if (value_->is_object()) {
    auto it = value_->find(std::string(field));
    return it == value_->end() ? nullptr : &*it;
  }
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == field) return i < value_->size() ? &(*value_)[i] : nullptr;
  }
  return nullptr;
}

std::expected<std::reference_wrapper<const nlohmann::json>, std::string> RecordReader::require(
    std::string_view field) const {
  if (const auto* v = find(field)) return std::cref(*v);
  return std::unexpected("missing field `" + std::string(field) + "` in " + std::string(name_));
}

std::expected<std::string, std::string> RecordReader::text(std::string_view field) const {
  auto v = require(field);
  if (!v) return std::unexpected(v.error());
  if (!v->get().is_string()) return std::unexpected("field `" + std::string(field) + "`: expected a string");
  return v->get().get<std::string>();
}

std::expected<uint64_t, std::string> RecordReader::u64(std::string_view field) const {
  auto v = require(field);
  if (!v) return std::unexpected(v.error());
  auto n = json_to_u64(v->get());
  if (!n) return std::unexpected("field `" + std::string(field) + "`: " + n.error());
  return *n;
}

std::expected<int64_t, std::string> RecordReader::i64(std::string_view field) const {
  auto v = require(field);
  if (!v) return std::unexpected(v.error());
  auto n = json_to_i64(v->get());
  if (!n) return std::unexpected("field `" + std::string(field) + "`: " + n.error());
  return *n;
}

std::expected<double, std::string> RecordReader::f64(std::string_view field) const {
  auto v = require(field);
  if (!v) return std::unexpected(v.error());
  if (!v->get().is_number()) return std::unexpected("field `" + std::string(field) + "`: expected a number");
  return v->get().get<double>();
}

std::expected<bool, std::string> RecordReader::boolean(std::string_view field) const {
  auto v = require(field);
  if (!v) return std::unexpected(v.error());
  if (!v->get().is_boolean()) return std::unexpected("field `" + std::string(field) + "`: expected a boolean");
  return v->get().get<bool>();
}

}  // namespace norvane::util
