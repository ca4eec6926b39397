// The field reader gives, for every document and field, what the full reader's document
// gives (`members_of`), or declines so the caller parses the document whole.
#include <gtest/gtest.h>

#include <algorithm>

#include "util/json_fields.h"
#include "util/json_fields_paths.h"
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
    // Past the parser's 64-byte blocks, with escapes and quotes on a block edge.
    R"({"pad":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx","n":7})",
    R"({"pad":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"\\\"","n":"a\"b\\c\u00e9","PRICE":[1,{"k":"v"}]})",
};

const WantedField kFields[] = {
    {"n", FieldMatch::Exact},     {"N", FieldMatch::Exact},       {"N", FieldMatch::IgnoringCase},
    {"m", FieldMatch::Exact},     {"PRICE", FieldMatch::IgnoringCase}, {"ÉTÉ", FieldMatch::IgnoringCase},
    {"n\"q", FieldMatch::Exact},  {"missing", FieldMatch::Exact},
};

// Each compiled copy of the reader on its own: the one for any processor and, where this
// processor runs it, the AVX2 one. Both must give the full reader's values and decline
// the same documents.
struct CompiledCopy {
  const char* name;
  std::unique_ptr<FieldReaderPath> reader;
};

std::vector<CompiledCopy> compiled_copies() {
  std::vector<CompiledCopy> copies;
  copies.push_back({"generic", field_reader_generic::make_field_reader()});
  if (auto avx2 = make_avx2_field_reader()) copies.push_back({"avx2", std::move(avx2)});
  return copies;
}

TEST(JsonFieldReaderTest, AgreesWithTheFullReaderOrDeclines) {
  std::vector<std::vector<bool>> read_by_copy;
  for (const auto& copy : compiled_copies()) {
    SCOPED_TRACE(copy.name);
    std::vector<std::optional<nlohmann::json>> fast, slow;
    std::vector<bool> read_fast;
    for (const char* text : kDocuments) {
      auto document = parse_json(text);
      ASSERT_TRUE(document.has_value()) << text;
      members_of(*document, kFields, slow);
      read_fast.push_back(copy.reader->read(text, kFields, fast));
      if (!read_fast.back()) continue;  // the caller parses it whole
      ASSERT_EQ(fast.size(), slow.size());
      for (size_t i = 0; i < fast.size(); ++i) {
        ASSERT_EQ(fast[i].has_value(), slow[i].has_value()) << text << " field " << kFields[i].name;
        if (!fast[i]) continue;
        EXPECT_EQ(fast[i]->type(), slow[i]->type()) << text << " field " << kFields[i].name;
        EXPECT_EQ(*fast[i], *slow[i]) << text << " field " << kFields[i].name;
      }
    }
    EXPECT_GE(std::count(read_fast.begin(), read_fast.end(), true), 20);
    read_by_copy.push_back(std::move(read_fast));
  }
  for (const auto& read_fast : read_by_copy) EXPECT_EQ(read_fast, read_by_copy.front());
}

TEST(JsonFieldReaderTest, DeclinesWhatIsNoObjectOrNoJson) {
  for (const auto& copy : compiled_copies()) {
    std::vector<std::optional<nlohmann::json>> values;
    for (const char* text : {"[1]", "7", "\x01", "", "{\"n\":", "{\"n\":tru}", "{\"n\":\"\xff\"}"}) {
      EXPECT_FALSE(copy.reader->read(text, kFields, values)) << copy.name << " " << text;
    }
  }
}

#if defined(__x86_64__)
// A build for x86-64 carries the AVX2 copy, and the library takes it where it runs.
TEST(JsonFieldReaderTest, HasTheAvx2CopyWhereTheProcessorRunsIt) {
  const bool runs = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                    __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("lzcnt");
  EXPECT_EQ(make_avx2_field_reader() != nullptr, runs);
}
#endif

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
