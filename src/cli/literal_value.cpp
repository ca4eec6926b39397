/*
 * Reads relaxed-JSON literals from the token list into nlohmann::json values. LiteralReader holds
 * a reference to the caller's position, so every token it takes moves that position forward. value
 * dispatches on the current token, and object and array loop over their members, calling value
 * back for each one. Each step into "{" or "[" adds one to the depth, and object and array refuse
 * once it passes kMaxLiteralDepth. Refusals are DbError values carried in the result, and the
 * first one ends the whole read.
 */
#include "cli/literal_value.h"

#include <cmath>
#include <string>
#include <utility>

namespace norvane::cli {
namespace {

using storage::DbError;
using storage::DbResult;

// Every refusal uses the corrupted error kind; only the message tells the cases apart.
DbError refusal(std::string message) { return DbError::corrupted(std::move(message)); }

// Keys of an object: bare words (keywords included, with the spelling the user wrote)
// and quoted strings.
bool can_be_key(const Token& token) {
  // Keyword tokens carry the word as written, so a key spelled like a keyword keeps the user's
  // letter case.
  return token.kind == TokenKind::Identifier || token.kind == TokenKind::QuotedString || is_keyword(token.kind);
}

class LiteralReader {
 public:
  LiteralReader(const std::vector<Token>& tokens, size_t& pos) : tokens_(tokens), pos_(pos) {}

  DbResult<nlohmann::json> value(size_t depth) {
    const Token& token = current();
    switch (token.kind) {
      case TokenKind::Null: ++pos_; return nlohmann::json(nullptr);
      case TokenKind::True: ++pos_; return nlohmann::json(true);
      case TokenKind::False: ++pos_; return nlohmann::json(false);
      case TokenKind::QuotedString: ++pos_; return nlohmann::json(token.text());
      case TokenKind::Number: ++pos_; return number(token.number());
      // Numbers carry no sign, so "-5" arrives as Minus then Number and pos_ moves past both. A
      // minus before anything else is refused with pos_ still on the minus.
      case TokenKind::Minus: {
        if (next().kind != TokenKind::Number) return std::unexpected(refusal("Expected number after '-'"));
        const double magnitude = next().number();
        pos_ += 2;
        return number(-magnitude);
      }
      // parse_json_value starts at depth 0, so a top-level "{" is checked at depth 1, and the 65th
      // nested level is the first refused.
      case TokenKind::LeftBrace: return object(depth + 1);
      case TokenKind::LeftBracket: return array(depth + 1);
      default: return std::unexpected(refusal("Expected value"));
    }
  }

  DbResult<nlohmann::json> object(size_t depth) {
    if (depth > kMaxLiteralDepth) return std::unexpected(too_deep());
    ++pos_;  // the "{"
    nlohmann::json result = nlohmann::json::object();
    for (;;) {
      const Token& token = current();
      if (token.kind == TokenKind::End) break;  // an unterminated object ends with the statement
      if (token.kind == TokenKind::RightBrace) {
        ++pos_;
        break;
      }
      // Commas are skipped wherever they stand, so "{,a:1,,b:2}" reads as {a:1, b:2}.
      if (token.kind == TokenKind::Comma) {
        ++pos_;
        continue;
      }
      if (!can_be_key(token)) return std::unexpected(refusal("Expected key in object"));
      std::string key = token.text();
      ++pos_;
      // The colon is optional: "{a 1}" and "{a: 1}" read the same.
      if (current().kind == TokenKind::Colon) ++pos_;
      if (!can_begin_json_value(current())) {
        return std::unexpected(refusal("Expected value for key '" + key + "'"));
      }
      auto member = value(depth);
      if (!member) return member;
      // A repeated key overwrites the earlier member.
      result[std::move(key)] = std::move(*member);
      if (current().kind == TokenKind::Comma) ++pos_;
    }
    return result;
  }

  DbResult<nlohmann::json> array(size_t depth) {
    if (depth > kMaxLiteralDepth) return std::unexpected(too_deep());
    ++pos_;  // the "["
    nlohmann::json result = nlohmann::json::array();
    for (;;) {
      const Token& token = current();
      if (token.kind == TokenKind::End) break;  // an unterminated array ends with the statement
      if (token.kind == TokenKind::RightBracket) {
        ++pos_;
        break;
      }
      if (token.kind == TokenKind::Comma) {
        ++pos_;
        continue;
      }
      // No separator is needed between elements: "[1 2]" gives [1, 2].
      if (!can_begin_json_value(token)) return std::unexpected(refusal("Expected value in array"));
      auto element = value(depth);
      if (!element) return element;
      result.push_back(std::move(*element));
    }
    return result;
  }

 private:
  // Past the last token the reader sees the list's End token.
  const Token& current() const { return at(pos_); }
  const Token& next() const { return at(pos_ + 1); }
  // An empty list has no End token to return, so a static default Token, whose kind is End, is
  // returned instead.
  const Token& at(size_t index) const {
    static const Token kEnd{};
    if (index < tokens_.size()) return tokens_[index];
    return tokens_.empty() ? kEnd : tokens_.back();
  }

  static DbResult<nlohmann::json> number(double value) {
    // Digit strings too long for a double reach here as infinity and are refused, and a negated
    // number passes the same check.
    if (!std::isfinite(value)) return std::unexpected(refusal("Number out of range"));
    return nlohmann::json(value);
  }

  static DbError too_deep() {
    return refusal("Literal nested too deeply (at most " + std::to_string(kMaxLiteralDepth) + " levels)");
  }

  const std::vector<Token>& tokens_;
  size_t& pos_;
};

}  // namespace

bool can_begin_json_value(const Token& token) {
  switch (token.kind) {
    case TokenKind::Null:
    case TokenKind::True:
    case TokenKind::False:
    case TokenKind::QuotedString:
    case TokenKind::Number:
    case TokenKind::Minus:
    case TokenKind::LeftBrace:
    case TokenKind::LeftBracket:
      return true;
    default:
      return false;
  }
}

DbResult<nlohmann::json> parse_json_value(const std::vector<Token>& tokens, size_t& pos) {
  // A bare value starts at depth 0 and parse_json_object starts its object at depth 1, so both
  // routes allow the same nesting.
  return LiteralReader(tokens, pos).value(0);
}

DbResult<nlohmann::json> parse_json_object(const std::vector<Token>& tokens, size_t& pos) {
  return LiteralReader(tokens, pos).object(1);
}

}  // namespace norvane::cli
