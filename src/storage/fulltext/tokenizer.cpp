/*
 * Turns text into stemmed search tokens and gathers them from JSON values. for_each_token
 * lower-cases the whole text, then walks it, testing ASCII bytes directly and decoding other code
 * points, and hands each finished word to the stemmer. tokenize keeps the tokens in order,
 * collect_json_strings walks a JSON value into a set, and tokens_not_in takes the difference of
 * two sets.
 */
#include "storage/fulltext/tokenizer.h"

#include <algorithm>
#include <iterator>

#include "util/unicode.h"

namespace norvane::storage::fulltext {
namespace {

// ASCII characters answer the Unicode questions without a table look-up: White_Space is
// tab to carriage return and space, the letters and digits are the alphanumeric ones.
bool ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool ascii_alphanumeric(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

template <class Emit>
void for_each_token(std::string_view text, Stemmer& stemmer, Emit&& emit) {
  // Lower-casing happens before the walk, so both the character tests and the kept bytes see the
  // mapped text.
  const std::string lower = util::to_lower_full(text);
  std::string kept;
  // Ends the word gathered so far.
  auto finish = [&] {
    // The length test counts bytes: "a" is dropped, but a lone two-byte letter such as "é" is
    // stemmed.
    if (kept.size() > 1) emit(stemmer.stem(kept));
    kept.clear();
  };
  for (size_t pos = 0; pos < lower.size();) {
    const auto c = static_cast<unsigned char>(lower[pos]);
    // Characters that are neither white space nor alphanumeric are skipped without ending the
    // word, so "don't" yields the single word "dont".
    if (c < 0x80) {
      ++pos;
      if (ascii_white_space(c)) {
        finish();
      } else if (ascii_alphanumeric(c)) {
        kept.push_back(static_cast<char>(c));
      }
      continue;
    }
    const size_t start = pos;
    const char32_t cp = util::next_code_point(lower, pos);
    if (util::is_white_space(cp)) {
      finish();
    } else if (util::is_alphanumeric(cp)) {
      // Copies the code point's UTF-8 bytes from the lowered text, from start up to where
      // next_code_point left pos.
      kept.append(lower, start, pos - start);
    }
  }
  finish();
}

}  // namespace

std::vector<std::string> tokenize(std::string_view text, Stemmer& stemmer) {
  std::vector<std::string> tokens;
  for_each_token(text, stemmer, [&](std::string token) { tokens.push_back(std::move(token)); });
  return tokens;
}

void collect_json_strings(const nlohmann::json& root, TokenSet& tokens, Stemmer& stemmer) {
  // Iterative walk: documents may nest deeply.
  std::vector<const nlohmann::json*> pending{&root};
  auto add = [&](std::string_view text) {
    for_each_token(text, stemmer, [&](std::string token) { tokens.insert(std::move(token)); });
  };
  while (!pending.empty()) {
    const nlohmann::json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      add(value->get_ref<const std::string&>());
    } else if (value->is_array()) {
      // Pushed in reverse so the elements pop in document order; the resulting set does not depend
      // on it.
      for (auto it = value->rbegin(); it != value->rend(); ++it) pending.push_back(&*it);
    } else if (value->is_object()) {
      for (auto it = value->begin(); it != value->end(); ++it) {
        // Field names are tokenized as they are met; numbers, booleans and null add nothing.
        add(it.key());
        pending.push_back(&it.value());
      }
    }
  }
}

TokenSet index_text_tokens(const nlohmann::json& record, Stemmer& stemmer) {
  TokenSet tokens;
  if (record.is_object()) collect_json_strings(record, tokens, stemmer);
  return tokens;
}

TokenSet tokens_not_in(const TokenSet& a, const TokenSet& b) {
  TokenSet out;
  // set_difference needs sorted input, which the ordered TokenSet gives: {a, b, c} minus {b} is
  // {a, c}.
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

}  // namespace norvane::storage::fulltext
