// The equality join of the statement language (SELECT ... FROM a JOIN b ON x = y): the
// rows of two tables paired where the FROM row's `left_field` matches the JOIN row's
// `right_field`, each pair merged into one object.
//
// Matching (`join_values_equal`): numbers within 2^-52 of each other, texts equal ignoring
// case, anything else by strict JSON equality (a number never matches a text; inside
// arrays and objects the integer 1 and the float 1.0 differ). The result keeps the FROM
// order and, within one FROM row, the JOIN order. It is computed with a hash table over
// the JOIN rows, so its cost grows with the row counts and the matches, not their product.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvane::query {

struct JoinKeys {
  std::string left_field;   // looked up (exactly) in the FROM table's rows
  std::string right_field;  // looked up (exactly) in the JOIN table's rows

  static JoinKeys make(std::string left_field, std::string right_field) {
    return JoinKeys{std::move(left_field), std::move(right_field)};
  }
};

// The JOIN rows' values by a key that the join equality keeps equal: texts lower-cased,
// numbers of magnitude 2 or more by their exact value, smaller ones in buckets of 2^-52
// (a match lies in the same bucket or a neighbouring one), other kinds by a canonical
// text. The keys are hashed into one sorted list, so candidates still need
// join_values_equal.
class JoinIndex {
 public:
  void add(const nlohmann::json& value, size_t index);
  // The indexes of rows that may match `value`, in ascending order.
  void candidates(const nlohmann::json& value, std::vector<size_t>& out);
  // Forgets every row and keeps the memory for the next index.
  void clear() {
    entries_.clear();
    sorted_ = true;
  }
  size_t held() const { return entries_.capacity() * sizeof(Entry); }

 private:
  struct Entry {
    uint64_t key;
    size_t index;
  };
  std::vector<Entry> entries_;
  bool sorted_ = true;
};

std::vector<nlohmann::json> join_rows(std::vector<nlohmann::json> left, std::vector<nlohmann::json> right,
                                      const JoinKeys& keys);

// The left row's members, then the right row's; a right key already present goes in as
// "_" + key (replacing any member of that name). Always an object.
nlohmann::json merge_rows(const nlohmann::json& left, const nlohmann::json& right);
// The same, taking the rows' values over instead of copying them.
nlohmann::json merge_rows(nlohmann::json&& left, nlohmann::json&& right);

// Absent values (nullptr) never match.
bool join_values_equal(const nlohmann::json* a, const nlohmann::json* b);

// JSON equality that tells number kinds apart: integers equal integers of the same value,
// floats equal floats; arrays and objects compare member by member under the same rule.
bool strict_json_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace norvane::query
