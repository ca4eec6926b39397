#include "util/json_reader.h"

#include <functional>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace norvane::util {
namespace {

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

// Builds the value the way the JSON library's own reader does. With duplicates refused, an
// object that names a member twice is refused as soon as the second name is read: the name
// is looked up in the object being built, so the check costs one lookup per member and the
// whole read stays linear in the text (the library's filtering reader, which a check
// through its callback needs, scans the enclosing container at the end of every object).
// Elements of the taken lists go to their taker as soon as each is read.
template <class Json>
class DomBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;
  using Take = std::function<std::expected<void, std::string>(size_t, Json&)>;

  DomBuilder(Json& root, bool reject_duplicates, std::span<const TakenList> lists = {}, const Take* take = nullptr)
      : root_(root), reject_duplicates_(reject_duplicates), lists_(lists), take_(take) {}

  bool null() { return placed(place(nullptr)); }
  bool boolean(bool value) { return placed(place(value)); }
  bool number_integer(number_integer_t value) { return placed(place(value)); }
  bool number_unsigned(number_unsigned_t value) { return placed(place(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return placed(place(value)); }
  bool string(string_t& value) { return placed(place(std::move(value))); }
  bool binary(binary_t& value) { return placed(place(std::move(value))); }
  bool start_object(std::size_t /*size*/) {
    open_.push_back(place(Json::value_t::object));
    return true;
  }
  bool key(string_t& name) {
    auto& object = open_.back()->template get_ref<typename Json::object_t&>();
    auto [member, added] = object.emplace(name, nullptr);
    if (!added && reject_duplicates_) {
      error_ = "duplicate field `" + name + "`";
      return false;
    }
    if (open_.size() == 1 && take_ != nullptr) top_member_ = name;
    member_ = &member->second;
    return true;
  }
  bool end_object() { return closed(); }
  bool start_array(std::size_t /*size*/) {
    Json* array = place(Json::value_t::array);
    if (open_.size() == 1 && take_ != nullptr) {
      // A list right inside the document: taken when it is one of the lists asked for.
      const Json& document = *open_.front();
      for (size_t i = 0; i < lists_.size(); ++i) {
        if (document.is_object() ? top_member_ == lists_[i].name : document.size() - 1 == lists_[i].position) {
          taken_ = array;
          taken_list_ = i;
        }
      }
    }
    open_.push_back(array);
    return true;
  }
  bool end_array() { return closed(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const typename Json::exception& error) {
    error_ = strip_exception_prefix(error.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Puts a value where the document stands now: the root, the next element of the open
  // array, or the member whose name was read last.
  template <class Value>
  Json* place(Value&& value) {
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(value));
      return &root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      auto& elements = container.template get_ref<typename Json::array_t&>();
      elements.emplace_back(std::forward<Value>(value));
      return &elements.back();
    }
    *member_ = Json(std::forward<Value>(value));
    return member_;
  }

  // A value is complete; an element of a taken list goes to its taker and leaves the list.
  bool placed(Json* /*value*/) {
    if (taken_ == nullptr || open_.empty() || open_.back() != taken_) return true;
    auto& elements = taken_->template get_ref<typename Json::array_t&>();
    auto took = (*take_)(taken_list_, elements.back());
    elements.pop_back();
    if (!took) {
      error_ = std::move(took.error());
      return false;
    }
    return true;
  }
  bool closed() {
    Json* done = open_.back();
    open_.pop_back();
    if (done == taken_) {
      taken_ = nullptr;
      return true;
    }
    return open_.empty() || placed(done);
  }

  Json& root_;
  const bool reject_duplicates_;
  // The arrays and objects being filled, outermost first. An element's address is stable
  // while it is open: only the innermost container grows.
  std::vector<Json*> open_;
  Json* member_ = nullptr;
  std::string error_;
  const std::span<const TakenList> lists_;
  const Take* take_;
  std::string top_member_;   // the member of the document being read
  Json* taken_ = nullptr;    // the taken list being read, if any
  size_t taken_list_ = 0;    // its place in lists_
};

template <class Json>
std::expected<Json, std::string> parse_impl(std::string_view text, JsonParseOptions options,
                                            std::span<const TakenList> lists = {},
                                            const typename DomBuilder<Json>::Take* take = nullptr) {
  if (options.max_depth > 0 && nests_deeper_than(text, options.max_depth)) {
    return std::unexpected("nesting deeper than " + std::to_string(options.max_depth) + " levels");
  }
  try {
    if (!options.reject_duplicate_keys && take == nullptr) return Json::parse(text.begin(), text.end());
    Json value;
    DomBuilder<Json> builder(value, options.reject_duplicate_keys, lists, take);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::unexpected(builder.error());
    return value;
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

std::expected<nlohmann::json, std::string> parse_json_taking_lists(std::string_view text, JsonParseOptions options,
                                                                   std::span<const TakenList> lists,
                                                                   const TakeElement& take) {
  return parse_impl<nlohmann::json>(text, options, lists, &take);
}

nlohmann::json& owned_field(nlohmann::json& record, std::string_view field, size_t position) {
  if (record.is_object()) return record.find(std::string(field)).value();
  return record[position];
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
