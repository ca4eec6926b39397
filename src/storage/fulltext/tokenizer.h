// Full-text tokens: lower-cased (full Unicode mapping), split at White_Space, reduced to
// letters and digits, words of one byte dropped, stemmed in English. A record's token
// set holds the tokens of every field name and string value at any depth.
#pragma once
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/fulltext/stemmer.h"

namespace norvane::storage::fulltext {

using TokenSet = std::set<std::string, std::less<>>;

// Tokens in word order, duplicates kept.
std::vector<std::string> tokenize(std::string_view text, Stemmer& stemmer);
// The token set of a record; empty for anything but a JSON object.
TokenSet index_text_tokens(const nlohmann::json& record, Stemmer& stemmer);
// The tokens of `a` that `b` lacks.
TokenSet tokens_not_in(const TokenSet& a, const TokenSet& b);
// Adds the tokens of the strings inside `value` (and the field names of its objects).
void collect_json_strings(const nlohmann::json& value, TokenSet& tokens, Stemmer& stemmer);

}  // namespace norvane::storage::fulltext
