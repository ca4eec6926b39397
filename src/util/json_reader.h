// The library's JSON reader: documents from callers and the strict reading of the
// records in the engine's own files.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvane::util {

struct JsonParseOptions {
  bool reject_duplicate_keys = false;  // an object naming one member twice is an error
  size_t max_depth = 0;                // 0: no limit
};

// Parses one JSON document (surrounding white space allowed, nothing else after it).
// The error text is the reader's own message.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text, JsonParseOptions options = {});
std::expected<nlohmann::ordered_json, std::string> parse_ordered_json(std::string_view text,
                                                                      JsonParseOptions options = {});

// A list right inside a document whose elements are handed over one by one as they are
// read: the member `name` of a document that is an object, or the element at `position` of
// one that is an array.
struct TakenList {
  std::string_view name;
  size_t position = 0;
};
// Gets the list's place among the taken lists and an element just read, which it may take
// over; an error text ends the reading with that text.
using TakeElement = std::function<std::expected<void, std::string>(size_t list, nlohmann::json& element)>;

// Parses like parse_json, handing every element of the taken lists to `take` as soon as it
// is read instead of keeping it, so a document of many records never stands whole in
// memory; those lists are empty in the document returned.
std::expected<nlohmann::json, std::string> parse_json_taking_lists(std::string_view text, JsonParseOptions options,
                                                                   std::span<const TakenList> lists,
                                                                   const TakeElement& take);

// Strict reading of a fixed record: accepts the object form (members by name, each at
// most once, unknown members ignored) or the array form (fields in declaration order).
// Integer fields must be integers within their range.
class RecordReader {
 public:
  static std::expected<RecordReader, std::string> open(const nlohmann::json& value,
                                                       std::initializer_list<std::string_view> fields,
                                                       std::string_view record_name);

  // The field's value, or nullptr when the record does not carry it.
  const nlohmann::json* find(std::string_view field) const;
  std::expected<std::reference_wrapper<const nlohmann::json>, std::string> require(std::string_view field) const;
  std::expected<std::string, std::string> text(std::string_view field) const;
  std::expected<uint64_t, std::string> u64(std::string_view field) const;
  std::expected<int64_t, std::string> i64(std::string_view field) const;
  std::expected<double, std::string> f64(std::string_view field) const;
  std::expected<bool, std::string> boolean(std::string_view field) const;

 private:
  RecordReader(const nlohmann::json* value, std::vector<std::string_view> fields, std::string_view name)
      : value_(value), fields_(std::move(fields)), name_(name) {}
  const nlohmann::json* value_;
  std::vector<std::string_view> fields_;
  std::string_view name_;
};

// The value of a field RecordReader found in `record`, to be taken over instead of copied:
// by name in the object form, at `position` (the field's place in the declaration) in the
// array form.
nlohmann::json& owned_field(nlohmann::json& record, std::string_view field, size_t position);

// Integer readers shared by every strict reading.
std::expected<uint64_t, std::string> json_to_u64(const nlohmann::json& v);
std::expected<int64_t, std::string> json_to_i64(const nlohmann::json& v);

}  // namespace norvane::util
