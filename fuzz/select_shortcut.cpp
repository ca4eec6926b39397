// The SELECT shortcut and parameter binding over arbitrary input: the first line of the
// input is a statement, the rest a parameter list. Binding must either fail cleanly or
// give a statement whose shortcut parse and row filtering never crash or hang, and a
// bound string parameter must stay one value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ffi/query_binding.h"
#include "ffi/select_shortcut.h"
#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/binary_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string statement = input.substr(0, newline);
  const std::optional<std::string> params =
      newline == std::string::npos ? std::nullopt : std::optional<std::string>(input.substr(newline + 1));

  static const std::vector<nlohmann::json> kRows = [] {
    std::vector<nlohmann::json> rows;
    rows.push_back(*norvane::util::parse_json(R"({"name":"O'Brien","age":31,"tags":["a"],"n":null})"));
    rows.push_back(*norvane::util::parse_json(R"({"name":"ann","age":"31","score":2.5})"));
    rows.push_back(*norvane::util::parse_json(R"([1,2,3])"));
    return rows;
  }();

  auto run = [](const std::string& text) {
    if (auto query = norvane::ffi::parse_select_shortcut(text)) {
      std::vector<nlohmann::json> rows = kRows;
      norvane::ffi::apply_shortcut(*query, rows);
    }
  };
  run(statement);
  if (auto bound = norvane::ffi::bind_parameters(statement, params)) run(*bound);

  // Any string bound into an equality stays one condition that matches only itself.
  if (params && norvane::util::is_valid_utf8(*params) && params->find('\0') == std::string::npos) {
    auto bound = norvane::ffi::bind_parameters("SELECT * FROM t WHERE name = ?1", norvane::util::to_json_text(nlohmann::json::array({*params})));
    if (!bound) __builtin_trap();
    auto query = norvane::ffi::parse_select_shortcut(*bound);
    if (!query || query->table != "t" || query->conditions.size() != 1 || query->limit || query->order_field) {
      __builtin_trap();
    }
  }
  return 0;
}
