// Compiled twice on x86-64 (see json_fields_paths.h): as is, and for AVX2 with
// NORVANE_FIELD_READER_AVX2 defined, which gives that copy its own namespace.
#include "util/json_fields.h"

#include <cmath>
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
  bool read_flat_object(std::string_view text,
                        std::vector<std::pair<std::string, nlohmann::json>>& members) override;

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

  // Starts reading `text` from a padded copy; false when it cannot be started.
  bool start(std::string_view text, od::document& doc) {
    const size_t needed = text.size() + simdjson::SIMDJSON_PADDING;
    if (padded.size() < needed) padded.resize(needed * 2);
    std::memcpy(padded.data(), text.data(), text.size());
    std::memset(padded.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return !parser.iterate(padded.data(), text.size(), padded.size()).get(doc);
  }

  // Per document, kept to spare each read its allocations.
  std::vector<std::string> loose_keys;  // case-tolerant candidates: the least matching key
  // Flags as bytes: the bit vector's fill is emitted as a local copy of library code, which
  // in the AVX2 build would be AVX2 code outside the processor check.
  std::vector<unsigned char> exact;
  std::vector<unsigned char> found;
};

namespace {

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

// The same into `slot`; a text goes into the text the slot already holds, keeping its
// memory. False when this reader cannot be sure.
bool convert(od::value value, std::optional<nlohmann::json>& slot) {
  od::json_type type;
  if (value.type().get(type)) return false;
  if (type == od::json_type::string) {
    std::string_view s;
    if (value.get_string().get(s)) return false;
    if (slot && slot->is_string()) {
      slot->get_ref<std::string&>().assign(s);
    } else {
      slot = nlohmann::json(std::string(s));
    }
    return true;
  }
  auto converted = convert(value);
  if (!converted) return false;
  slot = std::move(*converted);
  return true;
}

// Whether a member's key is a wanted name: most keys differ from it in length or in the
// first byte, which this finds without a library call.
bool same_name(std::string_view key, std::string_view name) {
  return key.size() == name.size() && (key.empty() || (key[0] == name[0] && key == name));
}

// True when `raw` (a key or a string token as written) holds no escape and no control
// character: then its text is what a full reader gives, whatever the parser does with
// escapes and unpaired surrogates.
bool plain_text(std::string_view raw) {
  for (const char c : raw) {
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

}  // namespace

JsonFieldReader::JsonFieldReader() : parser_(std::make_unique<Parser>()) {}
JsonFieldReader::~JsonFieldReader() = default;

bool JsonFieldReader::read(std::string_view text, std::span<const WantedField> wanted,
                           std::vector<std::optional<nlohmann::json>>& values) {
  // The slots keep their values from the last document until they are written over, so a
  // text read into a slot that held one reuses its memory.
  values.resize(wanted.size());
  std::vector<unsigned char>& found = parser_->found;
  found.assign(wanted.size(), 0);
  auto finish = [&](bool read) {
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (!found[i] || !read) values[i].reset();
    }
    return read;
  };
  od::document doc;
  if (!parser_->start(text, doc)) return finish(false);
  od::object object;
  if (doc.get_object().get(object)) return finish(false);
  // Case-tolerant candidates: the least key (the first in key order) that matches.
  std::vector<std::string>& loose_keys = parser_->loose_keys;
  std::vector<unsigned char>& exact = parser_->exact;
  loose_keys.resize(wanted.size());
  exact.assign(wanted.size(), 0);
  for (auto member : object) {
    od::field field;
    if (std::move(member).get(field)) return finish(false);
    std::string_view key;
    if (field.unescaped_key().get(key)) return finish(false);
    // A document that names a member twice keeps the last, as the full reader does.
    bool take = false;
    for (size_t i = 0; i < wanted.size() && !take; ++i) {
      if (same_name(key, wanted[i].name)) take = true;
      else if (wanted[i].match == FieldMatch::IgnoringCase && !exact[i] && equal_ignoring_case(key, wanted[i].name) &&
               (!found[i] || key <= loose_keys[i])) {
        take = true;
      }
    }
    if (!take) continue;
    const std::string key_copy(key);  // the key's view does not outlive the value read
    size_t first = SIZE_MAX;
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (same_name(key_copy, wanted[i].name)) {
        exact[i] = 1;
      } else if (wanted[i].match == FieldMatch::IgnoringCase && !exact[i] &&
                 equal_ignoring_case(key_copy, wanted[i].name) && (!found[i] || key_copy <= loose_keys[i])) {
        loose_keys[i] = key_copy;
      } else {
        continue;
      }
      if (first == SIZE_MAX) {
        if (!convert(field.value(), values[i])) return finish(false);
        first = i;
      } else {
        values[i] = values[first];
      }
      found[i] = 1;
    }
  }
  // The stored records are the JSON writer's own compact text, so nothing follows the
  // object; the members after the last wanted one are still walked, as the loop reads on.
  return finish(true);
}

bool JsonFieldReader::read_flat_object(std::string_view text,
                                       std::vector<std::pair<std::string, nlohmann::json>>& members) {
  static constexpr size_t kMaxMembers = 64;  // the duplicate test below is quadratic
  members.clear();
  od::document doc;
  if (!parser_->start(text, doc)) return false;
  od::object object;
  if (doc.get_object().get(object)) return false;
  for (auto member : object) {
    od::field field;
    if (std::move(member).get(field)) return false;
    // The key as written runs to the first quotation mark, unless it holds an escape.
    const char* raw_key = field.key().raw();
    const char* padded_end = parser_->padded.data() + text.size();
    const auto* close = static_cast<const char*>(std::memchr(raw_key, '"', static_cast<size_t>(padded_end - raw_key)));
    if (close == nullptr) return false;
    const std::string_view key(raw_key, static_cast<size_t>(close - raw_key));
    if (!plain_text(key) || members.size() == kMaxMembers) return false;
    for (const auto& [seen, value] : members) {
      if (seen == key) return false;
    }
    od::value value = field.value();
    od::json_type type;
    if (value.type().get(type)) return false;
    if (type == od::json_type::string) {
      // The token runs on to the next structural character: white space after the string
      // is not part of it.
      std::string_view raw = value.raw_json_token();
      while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' || raw.back() == '\r')) {
        raw.remove_suffix(1);
      }
      if (!plain_text(raw)) return false;
    } else if (type != od::json_type::number) {
      return false;
    }
    std::string name(key);
    auto converted = convert(value);
    if (!converted || (converted->is_number_float() && !std::isfinite(converted->get<double>()))) return false;
    members.emplace_back(std::move(name), std::move(*converted));
  }
  // Nothing may follow the object: past its end the document has no location left.
  const char* after = nullptr;
  return doc.current_location().get(after) == simdjson::OUT_OF_BOUNDS;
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
