// Compiled twice on x86-64 (see json_fields_paths.h): as is, and for AVX2 with
// NORVANE_FIELD_READER_AVX2 defined, which gives that copy its own namespace.
#include "util/json_fields.h"

#include <cstring>

#include <simdjson.h>

#include "util/json_fields_paths.h"
#include "util/json_reader.h"
#include "util/text_case.h"

#if defined(NORVANE_FIELD_READER_AVX2)
#define NORVANE_FIELD_READER field_reader_avx2
#else
#define NORVANE_FIELD_READER field_reader_generic
#endif

namespace norvane::util::NORVANE_FIELD_READER {

// This copy's reader.
class JsonFieldReader final : public FieldReaderPath {
 public:
  JsonFieldReader();
  ~JsonFieldReader() override;
  bool read(std::string_view text, std::span<const WantedField> wanted,
            std::vector<std::optional<nlohmann::json>>& values) override;

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

namespace od = simdjson::ondemand;

struct JsonFieldReader::Parser {
  od::parser parser;
  // The on-demand parser reads past the end of its input: documents are copied into this
  // one buffer, grown as needed, with the padding it requires after them.
  std::vector<char> padded;
};

namespace {

bool is_ascii(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// equal_ignoring_case, without its lower-cased copies when both names are ASCII.
bool names_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (is_ascii(a) && is_ascii(b)) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
      if (x != y) return false;
    }
    return true;
  }
  return equal_ignoring_case(a, b);
}

// The value the full reader would give, or nothing when this reader cannot be sure.
std::optional<nlohmann::json> convert(od::value value) {
  od::json_type type;
  if (value.type().get(type)) return std::nullopt;
  switch (type) {
    case od::json_type::null: {
      bool is_null = false;
      if (value.is_null().get(is_null) || !is_null) return std::nullopt;
      return nlohmann::json(nullptr);
    }
    case od::json_type::boolean: {
      bool b = false;
      if (value.get_bool().get(b)) return std::nullopt;
      return nlohmann::json(b);
    }
    case od::json_type::string: {
      std::string_view s;
      if (value.get_string().get(s)) return std::nullopt;
      return nlohmann::json(std::string(s));
    }
    case od::json_type::number: {
      const std::string_view token = value.raw_json_token();
      od::number n;
      if (value.get_number().get(n)) return std::nullopt;
      switch (n.get_number_type()) {
        case od::number_type::signed_integer: {
          const int64_t i = n.get_int64();
          // The full reader keeps integers written without a sign unsigned ("-0" is signed).
          if (!token.starts_with('-')) return nlohmann::json(static_cast<uint64_t>(i));
          return nlohmann::json(i);
        }
        case od::number_type::unsigned_integer: return nlohmann::json(n.get_uint64());
        case od::number_type::floating_point_number: return nlohmann::json(n.get_double());
      }
      return std::nullopt;
    }
    case od::json_type::array: {
      od::array array;
      std::string_view raw;
      if (value.get_array().get(array) || array.raw_json().get(raw)) return std::nullopt;
      auto parsed = parse_json(raw);
      if (!parsed) return std::nullopt;
      return std::move(*parsed);
    }
    case od::json_type::object:
      return std::nullopt;  // rare in a named field: the caller parses the document whole
  }
  return std::nullopt;
}

}  // namespace

JsonFieldReader::JsonFieldReader() : parser_(std::make_unique<Parser>()) {}
JsonFieldReader::~JsonFieldReader() = default;

bool JsonFieldReader::read(std::string_view text, std::span<const WantedField> wanted,
                           std::vector<std::optional<nlohmann::json>>& values) {
  values.assign(wanted.size(), std::nullopt);
  const size_t needed = text.size() + simdjson::SIMDJSON_PADDING;
  if (parser_->padded.size() < needed) parser_->padded.resize(needed * 2);
  std::memcpy(parser_->padded.data(), text.data(), text.size());
  std::memset(parser_->padded.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);

  od::document doc;
  if (parser_->parser.iterate(parser_->padded.data(), text.size(), parser_->padded.size()).get(doc)) return false;
  od::object object;
  if (doc.get_object().get(object)) return false;
  // Case-tolerant candidates: the least key (the first in key order) that matches.
  std::vector<std::string> loose_keys(wanted.size());
  std::vector<bool> exact(wanted.size(), false);
  for (auto member : object) {
    od::field field;
    if (std::move(member).get(field)) return false;
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    // A document that names a member twice keeps the last, as the full reader does.
    bool take = false;
    for (size_t i = 0; i < wanted.size() && !take; ++i) {
      if (key == wanted[i].name) take = true;
      else if (wanted[i].match == FieldMatch::IgnoringCase && !exact[i] && names_equal_ignoring_case(key, wanted[i].name) &&
               (!values[i] || key <= loose_keys[i])) {
        take = true;
      }
    }
    if (!take) continue;
    const std::string key_copy(key);  // the key's view does not outlive the value read
    auto converted = convert(field.value());
    if (!converted) return false;
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (key_copy == wanted[i].name) {
        values[i] = *converted;
        exact[i] = true;
      } else if (wanted[i].match == FieldMatch::IgnoringCase && !exact[i] &&
                 names_equal_ignoring_case(key_copy, wanted[i].name) && (!values[i] || key_copy <= loose_keys[i])) {
        values[i] = *converted;
        loose_keys[i] = key_copy;
      }
    }
  }
  // The stored records are the JSON writer's own compact text, so nothing follows the
  // object; the members after the last wanted one are still walked, as the loop reads on.
  return true;
}

std::unique_ptr<FieldReaderPath> make_field_reader() { return std::make_unique<JsonFieldReader>(); }

}  // namespace norvane::util::NORVANE_FIELD_READER

#if !defined(NORVANE_FIELD_READER_AVX2)
namespace norvane::util {

const nlohmann::json* member_of(const nlohmann::json& document, std::string_view field, FieldMatch match) {
  if (!document.is_object()) return nullptr;
  if (auto it = document.find(field); it != document.end()) return &*it;
  if (match == FieldMatch::Exact) return nullptr;
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (equal_ignoring_case(it.key(), field)) return &it.value();
  }
  return nullptr;
}

void members_of(const nlohmann::json& document, std::span<const WantedField> wanted,
                std::vector<std::optional<nlohmann::json>>& values) {
  values.assign(wanted.size(), std::nullopt);
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (const nlohmann::json* v = member_of(document, wanted[i].name, wanted[i].match)) values[i] = *v;
  }
}

}  // namespace norvane::util
#endif
