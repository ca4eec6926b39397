// The field reader gives, for every document and field, what the full reader's document
// gives (`members_of`), or declines so the caller parses the document whole.
#include <gtest/gtest.h>

#include "util/json_fields.h"
#include "util/json_reader.h"

namespace norvane::util {
namespace {

const char* const kDocuments[] = {
    R"({"n":1})",
    R"({"n":9007199254740993})",
    R"({"n":18446744073709551615})",
    R"({"n":18446744073709551616})",
    R"({"n":-9223372036854775808})",
    R"({"n":-0})",
    R"({"n":-0.0})",
    R"({"n":2.5e-310})",
    R"({"n":0.30000000000000004})",
    R"({"n":null})",
    R"({"n":"42"})",
    R"({"n":"\u00dcn\u00efcode \"quoted\""})",
    R"({"n":[1,"a",[null]]})",
    R"({"n":{"deep":{"n":1}}})",
    R"({"n":true,"m":false})",
    R"({})",
    R"({"N":3,"n":4})",
    R"({"N":3,"nN":5})",
    R"({"Price":1,"price":2})",
    R"({"PRICE":7,"Price":1})",
    R"({"\u00c9t\u00e9":1,"\u00e9t\u00e9":2})",
    R"({"n\"q":8})",
    R"({"n":1,"n":2})",
    R"([1,2])",
    R"(42)",
    R"("text")",
};

const WantedField kFields[] = {
    {"n", FieldMatch::Exact},     {"N", FieldMatch::Exact},       {"N", FieldMatch::IgnoringCase},
    {"m", FieldMatch::Exact},     {"PRICE", FieldMatch::IgnoringCase}, {"ÉTÉ", FieldMatch::IgnoringCase},
    {"n\"q", FieldMatch::Exact},  {"missing", FieldMatch::Exact},
};

TEST(JsonFieldReaderTest, AgreesWithTheFullReaderOrDeclines) {
  JsonFieldReader reader;
  std::vector<std::optional<nlohmann::json>> fast, slow;
  size_t read_fast = 0;
  for (const char* text : kDocuments) {
    auto document = parse_json(text);
    ASSERT_TRUE(document.has_value()) << text;
    members_of(*document, kFields, slow);
    if (!reader.read(text, kFields, fast)) continue;  // the caller parses it whole
    ++read_fast;
    ASSERT_EQ(fast.size(), slow.size());
    for (size_t i = 0; i < fast.size(); ++i) {
      ASSERT_EQ(fast[i].has_value(), slow[i].has_value()) << text << " field " << kFields[i].name;
      if (!fast[i]) continue;
      EXPECT_EQ(fast[i]->type(), slow[i]->type()) << text << " field " << kFields[i].name;
      EXPECT_EQ(*fast[i], *slow[i]) << text << " field " << kFields[i].name;
    }
  }
  EXPECT_GE(read_fast, 20u);
}

TEST(JsonFieldReaderTest, DeclinesWhatIsNoObjectOrNoJson) {
  JsonFieldReader reader;
  std::vector<std::optional<nlohmann::json>> values;
  for (const char* text : {"[1]", "7", "\x01", "", "{\"n\":", "{\"n\":tru}"}) {
    EXPECT_FALSE(reader.read(text, kFields, values)) << text;
  }
}

TEST(JsonFieldReaderTest, BufferIsReusedAcrossDocumentsOfAnySize) {
  JsonFieldReader reader;
  std::vector<std::optional<nlohmann::json>> values;
  const WantedField wanted[] = {{"n", FieldMatch::Exact}};
  for (const size_t size : {10u, 100000u, 5u, 3000u}) {
    const std::string text = "{\"pad\":\"" + std::string(size, 'x') + "\",\"n\":" + std::to_string(size) + "}";
    ASSERT_TRUE(reader.read(text, wanted, values));
    ASSERT_TRUE(values[0].has_value());
    EXPECT_EQ(values[0]->get<uint64_t>(), size);
  }
}

}  // namespace
}  // namespace norvane::util
