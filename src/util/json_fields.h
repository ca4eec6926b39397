// Reading a few top-level members of a stored JSON document without building the whole
// document: what a condition, a sort key, a join key or an aggregate needs before it is
// known whether the record is returned at all.
//
// The fast reader answers only when it is sure; anything it cannot read (a document that
// is not an object, numbers or escapes it refuses) is left to the caller, which parses
// the document whole and takes the members from it with `member_of`, so both ways give
// the same values.
#pragma once
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvane::util {

// Exact: the member named exactly so. IgnoringCase: that member when there is one, else
// the first member in key order whose name equals it ignoring case (Unicode lower case).
enum class FieldMatch { Exact, IgnoringCase };

struct WantedField {
  std::string name;
  FieldMatch match = FieldMatch::Exact;
};

// The member `field` of `document` under `match`; nullptr when the document is not an
// object or has no such member.
const nlohmann::json* member_of(const nlohmann::json& document, std::string_view field, FieldMatch match);

class JsonFieldReader {
 public:
  JsonFieldReader();
  ~JsonFieldReader();
  JsonFieldReader(const JsonFieldReader&) = delete;
  JsonFieldReader& operator=(const JsonFieldReader&) = delete;

  // For an object document: true, with `values[i]` the value of `wanted[i]` (nullopt when
  // absent). False when the document is not an object or cannot be read this way.
  bool read(std::string_view text, std::span<const WantedField> wanted, std::vector<std::optional<nlohmann::json>>& values);

  // For a flat object handed in by a caller: true, with `members` every member in document
  // order, each value as the full reader gives it. Only objects whose keys and strings hold
  // no escape and no control character, whose values are strings or numbers (integers of
  // 64 bits, finite doubles), that name each key once and have nothing after them are read
  // this way; for anything else it returns false and the caller parses the text whole.
  bool read_flat_object(std::string_view text, std::vector<std::pair<std::string, nlohmann::json>>& members);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

// The wanted fields of a parsed document: the slow path of the same answer.
void members_of(const nlohmann::json& document, std::span<const WantedField> wanted,
                std::vector<std::optional<nlohmann::json>>& values);

}  // namespace norvane::util
