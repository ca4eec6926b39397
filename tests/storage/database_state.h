// What a reader sees of a database's catalogue and constraints, with the records behind
// them, for the crash tests that compare an image with the states a workload went through:
// `observe` takes it, `matches` compares (id counters may stand above, never below), and
// `own_faults` says where a database disagrees with itself (a count that is not its table's
// records, unique values that are not those its records hold).
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database_test_support.h"
#include "storage/database/database.h"
#include "storage/database/record_key.h"

namespace norvane::storage::testing {

struct Seen {
  std::set<std::string> tables;  // user tables
  std::map<std::string, uint64_t> counts;
  std::map<std::string, uint64_t> counters;
  std::map<std::string, std::string> records;                  // "table:id" -> stored bytes
  std::map<std::string, std::set<std::string>> unique_values;  // "table.column" -> registered values
  std::vector<std::string> rules;                              // constraint names, in order

  // Equal but for the id counters, which may stand above those of `before`, never below: an
  // id handed out is not handed out again.
  bool matches(const Seen& before) const {
    if (tables != before.tables || counts != before.counts || records != before.records ||
        unique_values != before.unique_values || rules != before.rules) {
      return false;
    }
    for (const auto& [table, counter] : before.counters) {
      auto it = counters.find(table);
      if (it == counters.end() || it->second < counter) return false;
    }
    return true;
  }

  // What differs from `other`, in a few words.
  std::string difference(const Seen& other) const {
    if (tables != other.tables) return "table names";
    if (counts != other.counts) return "counts";
    if (records != other.records) return "records";
    if (unique_values != other.unique_values) return "unique values";
    if (rules != other.rules) return "constraints";
    return "id counters";
  }
};

inline Seen observe(const Database& db) {
  Seen seen;
  for (const auto& table : db.list_tables()) {
    if (is_engine_table(table)) continue;
    seen.tables.insert(table);
    seen.counts[table] = db.count(table).value_or(UINT64_MAX);
    seen.counters[table] = id_counter(db.catalogue(), table);
    if (auto rows = db.scan_table(table)) {
      for (auto& [id, bytes] : *rows) seen.records[table + ":" + id] = std::move(bytes);
    }
  }
  for (const Constraint& rule : db.constraints().constraints()) {
    seen.rules.push_back(rule.name);
    if (const auto* values = db.constraints().unique_values_of(rule.table, rule.column)) {
      const auto texts = values->sorted();
      seen.unique_values[rule.table + "." + rule.column] = {texts.begin(), texts.end()};
    }
  }
  return seen;
}

// The values the records of `table` hold in `column`, as the unique check compares them.
inline std::set<std::string> held_values(const Seen& seen, const std::string& table, const std::string& column) {
  std::set<std::string> held;
  for (const auto& [key, bytes] : seen.records) {
    if (!key.starts_with(table + ":")) continue;
    const nlohmann::json record = nlohmann::json::parse(bytes);
    if (auto it = record.find(column); it != record.end()) held.insert(ConstraintManager::value_key_text(*it));
  }
  return held;
}

// Faults of a database on its own terms: every count is its table's records, and every
// unique column holds exactly the values its records hold.
inline std::vector<std::string> own_faults(const Database& db, const Seen& seen) {
  std::vector<std::string> faults;
  std::map<std::string, uint64_t> records;
  for (const auto& [key, bytes] : seen.records) ++records[key.substr(0, key.find(':'))];
  for (const auto& [table, count] : seen.counts) {
    if (count != records[table]) faults.push_back(table + " counts " + std::to_string(count));
  }
  for (const Constraint& rule : db.constraints().constraints()) {
    if (!rule.kind.is_unique()) continue;
    const auto it = seen.unique_values.find(rule.table + "." + rule.column);
    if (it == seen.unique_values.end() || it->second != held_values(seen, rule.table, rule.column)) {
      faults.push_back("the unique values of " + rule.table + "." + rule.column + " are not those its records hold");
    }
  }
  return faults;
}

}  // namespace norvane::storage::testing
