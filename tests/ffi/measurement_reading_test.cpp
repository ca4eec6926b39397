// Measurements are read two ways: a flat object of strings and numbers without building
// a JSON document, anything else by the full parser. Each text here goes in once as it
// is and once with a null member added, which the measurement ignores but which sends it
// to the full parser; both must store the same points or fail alike.
#include <limits>
#include <string>

#include <fmt/format.h>

#include "ffi_fixture.h"

namespace {

using MeasurementReading = OpenHandleTest;

// `text` with the member "~": null added after its opening brace.
std::string with_null_member(const std::string& text) {
  const size_t open = text.find('{');
  if (open == std::string::npos) return text;
  const size_t next = text.find_first_not_of(" \t\r\n", open + 1);
  const bool empty = next != std::string::npos && text[next] == '}';
  return text.substr(0, open + 1) + (empty ? "\"~\":null" : "\"~\":null,") + text.substr(open + 1);
}

TEST_F(MeasurementReading, BothWaysStoreTheSamePoints) {
  const char* const cases[] = {
      R"({"ts":100,"value":1.5,"host":"a"})",
      R"({"ts":200,"timestamp":100,"value":1})",         // "ts" comes last in key order and wins
      R"({"ts":1.5,"timestamp":7,"value":2})",           // a timestamp that is not an integer is dropped
      R"({"ts":18446744073709551615,"v":1})",            // an unsigned timestamp beyond 63 bits
      R"({"ts":-5,"v":-0,"w":-0.0,"x":-7})",
      R"({"ts":5,"v":1e308,"w":-1e-320,"x":123456789012345678901,"y":18446744073709551616})",
      R"({"ts":5,"v":"12","w":"nan","x":"-Infinity","y":" 1"})",  // texts that read as numbers
      R"({"ts":5,"é":"ü","v":1,"":2})",
      " \n{ \"ts\" : 5 ,\n \"v\" : 1 , \"s\" : \"x\" \n} \n",
      R"({"ts":5,"v":1,"v":2})",                          // a key named twice
      R"({"ts":5,"v":1,"k":"a\"b","k\u0041":"\u00e9"})",  // escapes
      R"({"ts":5,"v":1,"b":true,"n":null,"a":[1],"o":{"p":1}})",
      R"({"ts":5})",
      R"({"ts":1.5})",
      R"({})",
      R"({"ts":5,"v":1} x)",
      R"({"ts":5,"v":1,"t":"tab	x"})",  // a raw control character
      R"({"ts":5,"v":1e400})",
      R"({"ts":5,"v":)",
      "[1]",
  };
  int series = 0;
  for (const std::string text : cases) {
    const std::string a = fmt::format("a{}", series), b = fmt::format("b{}", series);
    ++series;
    ASSERT_EQ(norvane_create_timeseries(h_, a.c_str(), 0), 0);
    ASSERT_EQ(norvane_create_timeseries(h_, b.c_str(), 0), 0);
    const int32_t as_is = norvane_insert_measurement(h_, a.c_str(), text.c_str());
    const std::string error_as_is = as_is == 0 ? "" : last_error();
    const std::string parsed_whole = with_null_member(text);
    const int32_t whole = norvane_insert_measurement(h_, b.c_str(), parsed_whole.c_str());
    const std::string error_whole = whole == 0 ? "" : last_error();
    EXPECT_EQ(as_is, whole) << text << "\n" << error_as_is << "\n" << error_whole;
    // Parse errors name a position, which the added member moves.
    if (!error_as_is.starts_with("JSON parse error")) {
      EXPECT_EQ(error_as_is, error_whole) << text;
    }
    constexpr int64_t kAll = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(take(norvane_query_timeseries(h_, a.c_str(), -kAll, kAll)),
              take(norvane_query_timeseries(h_, b.c_str(), -kAll, kAll)))
        << text;
  }
}

}  // namespace
