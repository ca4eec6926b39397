// The check that lets a stored record be handed out as it is: it may pass only a text the
// writer would give back unchanged, and should pass every text the writer makes.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <random>

#include "util/json_canonical.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

namespace norvane::util {
namespace {

// What the reading path answers for `text`: the writer's form of the value, or nothing
// when it is not JSON.
std::optional<std::string> rewritten(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::nullopt;
  return to_json_text(*parsed);
}

// The check, asked both ways: alone, and as the whole-table read asks it while copying the
// text into its answer. Both must answer alike, and the copy must be exact and stay within
// its room.
bool canonical(std::string_view text) {
  const bool alone = is_canonical_json(text);
  std::string room(text.size() + 32, '#');
  const bool copying = copy_and_check_json(text, room.data() + 16);
  EXPECT_EQ(copying, alone) << text;
  EXPECT_EQ(room.substr(16, text.size()), text);
  EXPECT_EQ(room.substr(0, 16) + room.substr(16 + text.size()), std::string(32, '#')) << "written outside the room";
  return alone;
}

struct Case {
  std::string text;
  bool canonical;
};

TEST(CanonicalJsonTest, PassesExactlyTheWritersOwnForm) {
  const std::vector<Case> cases = {
      // The writer's forms.
      {R"({"_id":"users_1","age":30,"name":"Ann"})", true},
      {R"({"a":30.0,"b":1e20,"c":1e-7,"d":-0.0,"e":2.5,"f":1.5e300,"g":-12})", true},
      {R"({"big":18446744073709551615,"low":-9223372036854775808})", true},
      {R"(["x",true,false,null,{},[],0])", true},
      {R"("caf\u00e9? no: café, 日本, 😀")", false},  // \u00e9 is not the writer's (it writes é)
      {"\"café, 日本, 😀\"", true},
      {R"("tab\there \"q\" back\\slash\nline\u0001\u001f")", true},
      {"42", true},
      {"null", true},
      {R"({"":1,"a":{"b":[1,{"c":null}]}})", true},
      {"{\"\x7f\":1}", true},
      // Valid JSON in another form: the reading path rewrites it.
      {R"({"b":1,"a":2})", false},                // keys out of order
      {R"({"a":1,"a":2})", false},                // a key twice
      {R"({ "a": 1 })", false},                   // white space
      {" 1", false},
      {"1 ", false},
      {R"({"a":1E5})", false},
      {R"({"a":100000.0e0})", false},
      {R"({"a":30.00})", false},
      {R"({"a":-0})", false},
      {R"({"a":012})", false},
      {R"({"a":18446744073709551616})", false},   // beyond 64 bits: read as a float
      {R"({"a":1e400})", false},
      {R"("\/")", false},
      {R"("\u0041")", false},
      {R"("\u0008")", false},                     // the writer says \b
      {R"("\u001F")", false},                     // upper-case hex
      {R"({"k\"ey":1})", true},
      {R"({"a\"":1,"a\\":2,"a\u0001":3})", false},  // '"' (0x22) sorts after 0x01
      {R"({"a\u0001":3,"a\"":1,"a\\":2})", true},
      // Not JSON at all.
      {"", false},
      {"{", false},
      {R"({"a":1,})", false},
      {R"([1,2)", false},
      {"[1]]", false},
      {"\x01", false},
      {"\"\xc3\x28\"", false},                    // broken UTF-8
      {"\"\xed\xa0\x80\"", false},                // an encoded surrogate
      {"\"\xe0\x80\xaf\"", false},                // overlong
      {"\"\xf4\x90\x80\x80\"", false},            // above U+10FFFF
      {"\"a\nb\"", false},                        // raw control character
      {"tru", false},
      {"nul", false},
      {"+1", false},
      {"1.", false},
      {".5", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(c.text), c.canonical) << c.text;
    if (canonical(c.text)) {
      const auto again = rewritten(c.text);
      ASSERT_TRUE(again) << c.text;
      EXPECT_EQ(*again, c.text);
    }
    // Whatever the text, the writer's form of its value is recognised.
    if (const auto again = rewritten(c.text)) {
      EXPECT_TRUE(canonical(*again)) << *again;
    }
  }
}

// Random values: the writer's text of each is recognised, and no small change of that text
// is passed unless the writer would give it back unchanged (numbers at the edges of their
// shortest forms, escapes, key order).
TEST(CanonicalJsonTest, RandomValuesAndTheirNearMisses) {
  std::mt19937_64 rng(15);
  auto random_string = [&] {
    static const std::vector<std::string> pieces = {"a", "B", "_id", "\"", "\\", "\n", "\x01", "\x1f", "\x7f",
                                                    "é", "日", "😀", " ", "/", "z"};
    std::string out;
    for (size_t i = rng() % 4; i > 0; --i) out += pieces[rng() % pieces.size()];
    return out;
  };
  std::function<nlohmann::json(int)> random_value = [&](int depth) -> nlohmann::json {
    switch (rng() % (depth > 2 ? 5 : 7)) {
      case 0: return static_cast<int64_t>(rng());
      case 1: return std::bit_cast<double>((rng() & 0x7fefffffffffffffull) | (rng() % 2 ? 0x8000000000000000ull : 0));
      case 2: return static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000) / 1000.0;
      case 3: return random_string();
      case 4: return rng() % 2 ? nlohmann::json(true) : nlohmann::json(nullptr);
      case 5: {
        nlohmann::json array = nlohmann::json::array();
        for (size_t i = rng() % 4; i > 0; --i) array.push_back(random_value(depth + 1));
        return array;
      }
      default: {
        nlohmann::json object = nlohmann::json::object();
        for (size_t i = rng() % 5; i > 0; --i) object[random_string()] = random_value(depth + 1);
        return object;
      }
    }
  };
  const std::string alphabet = "0123456789.-+eE\"\\:,{}[] au";
  for (int round = 0; round < 2000; ++round) {
    const std::string text = to_json_text(random_value(0));
    ASSERT_TRUE(canonical(text)) << text;
    std::string changed = text;
    const size_t at = rng() % (changed.size() + 1);
    switch (rng() % 3) {
      case 0: changed.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      case 1: if (at < changed.size()) changed.erase(at, 1); break;
      default: if (at < changed.size()) changed[at] = alphabet[rng() % alphabet.size()]; break;
    }
    if (canonical(changed)) {
      EXPECT_EQ(rewritten(changed), changed) << text;
    }
  }
}

// Long texts are checked in blocks: a byte that needs a look (escape, quote, control
// character, start of a multi-byte character, a byte that is no UTF-8) is found at every
// position of a block, in the short tail after the last whole block, and on both sides of
// the 64-byte words in which the quotes of a plain text are marked.
TEST(CanonicalJsonTest, EveryPositionOfALongText) {
  const char* const pieces[] = {"\\\"", "\\\\", "\\n", "\\u0001", "\\u0020", "\x01", "\x1f", "\"", "\x7f", "é", "\x80", "\xc3", "日"};
  for (size_t length : {size_t{7}, size_t{8}, size_t{16}, size_t{40}, size_t{57}, size_t{121}}) {
    for (size_t at = 0; at <= length; ++at) {
      for (const char* piece : pieces) {
        const std::string text = "{\"k\":\"" + std::string(at, 'a') + piece + std::string(length - at, 'b') + "\"}";
        EXPECT_EQ(canonical(text), rewritten(text) == text) << text;
      }
    }
  }
}

// Quotes, and the strings and keys they close, at every place of a text's blocks and words,
// in texts on both sides of the length up to which quotes are found in one pass.
TEST(CanonicalJsonTest, QuotesAtEveryPlaceOfLongTexts) {
  for (size_t length : {size_t{200}, size_t{4000}, size_t{4096}, size_t{4097}, size_t{5000}}) {
    for (size_t key_length = 0; key_length < 70; ++key_length) {
      const std::string filler(length - 12 - key_length, 'v');
      const std::string key(key_length, 'k');
      // {"":"<filler>","k..":1} and near misses: keys out of order, a quote taken away or added.
      const std::string text = "{\"\":\"" + filler + "\",\"" + key + "\":1}";
      std::vector<std::string> texts = {text, "{\"~\":1,\"" + key + "\":\"" + filler + "\"}"};
      for (const size_t at : {size_t{3}, text.size() - 7 - key_length, text.size() - 4}) {
        texts.push_back(text.substr(0, at) + text.substr(at + 1));
        texts.push_back(text.substr(0, at) + "\"" + text.substr(at));
      }
      for (const auto& t : texts) EXPECT_EQ(canonical(t), rewritten(t) == t) << t.size() << ": " << t.substr(0, 40);
    }
  }
}

TEST(CanonicalJsonTest, DeepNestingTakesTheReadingPath) {
  const std::string within = std::string(64, '[') + std::string(64, ']');
  const std::string beyond = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(canonical(within));
  EXPECT_FALSE(canonical(beyond));
  EXPECT_EQ(rewritten(beyond), beyond) << "valid, only left to the reader";
}

}  // namespace
}  // namespace norvane::util
