/*
 * Pairs FROM rows with JOIN rows whose key fields match and merges each pair into one object.
 * join_rows first feeds every JOIN row's key value into a JoinIndex, which reduces it to a 64-bit
 * key: texts lower-cased, numbers below magnitude 2 bucketed, larger numbers by their bits, other
 * values by a canonical text. Each FROM row's value then asks the index for candidate rows, and
 * join_values_equal decides the real match, so shared keys cost only extra checks. The index sorts
 * its list lazily on the first lookup after any add.
 */
#include "query/join.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "util/json_writer.h"
#include "util/text_case.h"
#include "util/unicode.h"

namespace norvane::query {
namespace {

using nlohmann::json;

// Two numbers match when their difference is strictly below this; 1.0 and 1.0 + 2^-52 differ by
// exactly it and so do not match.
constexpr double kJoinEpsilon = 2.220446049250313e-16;  // 2^-52

// Numbers of magnitude 2 or more match only when exactly equal (their spacing is at least
// 2^-51); smaller ones are bucketed in steps of 2^-52, so a match lies in the same bucket
// or a neighbouring one.
constexpr double kExactMagnitude = 2.0;
// Scaling by a power of two is exact, so d * 2^52 for |d| < 2 stays below 2^53 in magnitude and
// its floor fits an int64.
constexpr double kBucketScale = 4503599627370496.0;  // 2^52

// Exact, case-sensitive key lookup; a non-object row or a missing key gives nullptr, which
// join_rows treats as no value.
const json* member(const json& row, const std::string& field) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(field);
  return it == row.end() ? nullptr : &*it;
}

bool is_integer(const json& v) { return v.is_number_integer(); }  // signed or unsigned

// Compares integers stored as signed or unsigned without overflow: signs are settled first,
// negatives compare as int64 and non-negatives as uint64, so the signed 5 equals the unsigned 5.
bool integers_equal(const json& a, const json& b) {
  const bool a_neg = a.is_number_unsigned() ? false : a.get<int64_t>() < 0;
  const bool b_neg = b.is_number_unsigned() ? false : b.get<int64_t>() < 0;
  if (a_neg != b_neg) return false;
  if (a_neg) return a.get<int64_t>() == b.get<int64_t>();
  return a.get<uint64_t>() == b.get<uint64_t>();
}

// A text that equals exactly for strictly equal values of kinds other than number/text
// at the top level (null, booleans, arrays, objects).
void append_canonical(std::string& out, const json& v) {
  // Each kind gets its own tag letter, and texts and object keys carry their length before a ':',
  // so a text's content cannot run into the next token; the string "a" gives s1:a, an array
  // holding it [s1:a].
  switch (v.type()) {
    case json::value_t::null: out += 'n'; break;
    case json::value_t::boolean: out += v.get<bool>() ? "T" : "F"; break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      out += 'i';
      out += v.is_number_unsigned() ? std::to_string(v.get<uint64_t>()) : std::to_string(v.get<int64_t>());
      out += ';';
      break;
    case json::value_t::number_float: {
      const double d = v.get<double>();
      out += 'f';
      // -0.0 is written as 0.0 because strict_json_equal calls them equal, and values it calls
      // equal must share a key.
      out += util::format_json_double(d == 0.0 ? 0.0 : d);
      out += ';';
      break;
    }
    case json::value_t::string:
      out += 's';
      out += std::to_string(v.get_ref<const std::string&>().size());
      out += ':';
      out += v.get_ref<const std::string&>();
      break;
    case json::value_t::array:
      out += '[';
      for (const auto& e : v) append_canonical(out, e);
      out += ']';
      break;
    case json::value_t::object:
      out += '{';
      // Members come in the object's key order, which strict_json_equal also walks, so equal
      // objects produce the same text.
      for (auto it = v.begin(); it != v.end(); ++it) {
        out += std::to_string(it.key().size());
        out += ':';
        out += it.key();
        append_canonical(out, it.value());
      }
      out += '}';
      break;
    default: out += '?'; break;
  }
}

std::string canonical(const json& v) {
  std::string out;
  append_canonical(out, v);
  return out;
}

// Lower-cased form of a text for hashing; equal_ignoring_case decides the match.
std::string text_hash_key(const std::string& text) { return util::to_lower_full(text); }

// The raw bit pattern keys numbers of magnitude 2 or more; an integer and a float of the same
// value convert to the same double and so share bits, e.g. 3 and 3.0.
uint64_t double_bits(double d) {
  if (d == 0.0) d = 0.0;  // -0.0 and 0.0 are the same key
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

}  // namespace

namespace {

// Counting from 1 keeps each kind's multiplier term in mixed_key nonzero, so the kind always
// shifts the raw value before mixing.
enum class KeyKind : uint64_t { LargeNumber = 1, SmallNumber, Text, Other };

// One 64-bit key per value; values of different kinds or keys may share it (the candidates
// are checked with join_values_equal), but values the join calls equal never differ in it.
uint64_t mixed_key(KeyKind kind, uint64_t raw) {
  uint64_t z = raw + static_cast<uint64_t>(kind) * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Example: 0.5 gives 2^51; a value just below zero gives -1, since floor rounds toward minus
// infinity. Two numbers less than 2^-52 apart differ by less than 1 after scaling, so their
// buckets differ by at most one.
int64_t small_bucket(double d) { return static_cast<int64_t>(std::floor(d * kBucketScale)); }

// The key of a value other than a small number; nothing for NaN, which matches nothing.
std::optional<uint64_t> exact_key(const json& value) {
  if (value.is_number()) {
    const double d = value.get<double>();
    // NaN gives no key, so add never indexes it and candidates finds nothing for it; small numbers
    // go through small_bucket instead.
    if (std::isnan(d) || std::fabs(d) < kExactMagnitude) return std::nullopt;
    return mixed_key(KeyKind::LargeNumber, double_bits(d));
  }
  if (value.is_string()) {
    return mixed_key(KeyKind::Text, std::hash<std::string>{}(text_hash_key(value.get_ref<const std::string&>())));
  }
  // Null, booleans, arrays and objects are keyed by their canonical text, which separates integers
  // from floats just as strict_json_equal does.
  return mixed_key(KeyKind::Other, std::hash<std::string>{}(canonical(value)));
}

bool is_small_number(const json& value) {
  if (!value.is_number()) return false;
  const double d = value.get<double>();
  return !std::isnan(d) && std::fabs(d) < kExactMagnitude;
}

}  // namespace

void JoinIndex::add(const json& value, size_t index) {
  // Any add marks the list unsorted so the next candidates call sorts it again; values with no key
  // (NaN) are dropped, so their row can never match.
  sorted_ = false;
  if (is_small_number(value)) {
    entries_.push_back({mixed_key(KeyKind::SmallNumber, static_cast<uint64_t>(small_bucket(value.get<double>()))), index});
  } else if (auto key = exact_key(value)) {
    entries_.push_back({*key, index});
  }
}

void JoinIndex::candidates(const json& value, std::vector<size_t>& out) {
  out.clear();
  if (!sorted_) {
    // Ordering by key and then row index puts each key's rows in one ascending run, which
    // lower_bound finds and take copies in order.
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.key != b.key ? a.key < b.key : a.index < b.index; });
    sorted_ = true;
  }
  auto take = [&](uint64_t key) {
    auto first = std::lower_bound(entries_.begin(), entries_.end(), key, [](const Entry& e, uint64_t k) { return e.key < k; });
    for (; first != entries_.end() && first->key == key; ++first) out.push_back(first->index);
  };
  if (is_small_number(value)) {
    const int64_t bucket = small_bucket(value.get<double>());
    // Checks the value's own bucket and both neighbours, since a match within 2^-52 may sit across
    // a bucket edge; b ± 1 stays well inside int64 because buckets are below 2^53 in magnitude.
    for (const int64_t b : {bucket - 1, bucket, bucket + 1}) take(mixed_key(KeyKind::SmallNumber, static_cast<uint64_t>(b)));
    // Sorting restores one ascending index order across the three runs, which keeps the JOIN order
    // within one FROM row.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());  // neighbouring buckets may share a key
  } else if (auto key = exact_key(value)) {
    take(*key);
  }
}

bool strict_json_equal(const json& a, const json& b) {
  // An integer never equals a float here, so [1] and [1.0] differ even though the top-level join
  // matches 1 and 1.0 by tolerance.
  if (a.is_number() && b.is_number()) {
    if (is_integer(a) && is_integer(b)) return integers_equal(a, b);
    if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
    return false;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!strict_json_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both objects of equal size keep keys in sorted order, so walking them side by side compares
    // like keys or stops at the first differing one.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !strict_json_equal(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

bool join_values_equal(const json* a, const json* b) {
  if (a == nullptr || b == nullptr) return false;
  // Any mix of integer and float compares as doubles: 1 matches 1.0, and 0.1 + 0.2 matches 0.3
  // because they differ by about 5.6e-17.
  if (a->is_number() && b->is_number()) return std::fabs(a->get<double>() - b->get<double>()) < kJoinEpsilon;
  if (a->is_string() && b->is_string()) {
    return util::equal_ignoring_case(a->get_ref<const std::string&>(), b->get_ref<const std::string&>());
  }
  // A number or text against any other kind never matches, so 1 and "1" stay apart.
  if (a->is_number() || b->is_number() || a->is_string() || b->is_string()) return false;
  return strict_json_equal(*a, *b);
}

json merge_rows(const json& left, const json& right) { return merge_rows(json(left), json(right)); }

json merge_rows(json&& left, json&& right) {
  // A non-object left row contributes nothing; the result then starts as an empty object.
  json merged = left.is_object() ? std::move(left) : json::object();
  if (right.is_object()) {
    for (auto it = right.begin(); it != right.end(); ++it) {
      // Checks the growing merged row, so a right key clashes with left keys and with right keys
      // already added. Example: left {id:1} and right {id:2,name:x} give {id:1,_id:2,name:x}.
      if (merged.contains(it.key())) {
        merged["_" + it.key()] = std::move(it.value());
      } else {
        merged[it.key()] = std::move(it.value());
      }
    }
  }
  return merged;
}

std::vector<json> join_rows(std::vector<json> left, std::vector<json> right, const JoinKeys& keys) {
  std::vector<json> result;
  // Either side empty means no pairs, so no index is built.
  if (left.empty() || right.empty()) return result;
  JoinIndex index;
  for (size_t i = 0; i < right.size(); ++i) {
    // JOIN rows lacking the field are never indexed and so never match.
    if (const json* value = member(right[i], keys.right_field)) index.add(*value, i);
  }
  std::vector<size_t> candidates;
  for (const json& left_row : left) {
    const json* left_value = member(left_row, keys.left_field);
    // A FROM row without the field yields no output rows.
    if (left_value == nullptr) continue;
    index.candidates(*left_value, candidates);
    for (size_t i : candidates) {
      // Candidates only share a hashed key; this check rejects collisions and bucket neighbours
      // too far apart.
      if (join_values_equal(left_value, member(right[i], keys.right_field))) {
        result.push_back(merge_rows(left_row, right[i]));
      }
    }
  }
  return result;
}

}  // namespace norvane::query
