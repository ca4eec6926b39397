#include "cli/record_cells.h"

#include <cstdint>
#include <utility>

#include "util/json_reader.h"

namespace norvane::cli {

storage::DbResult<void> RecordCells::add(std::string_view record) {
  if (!util::object_members(record, members_)) return add_parsed(record);
  if (!columns_set_) {
    // The writer's keys are in byte order already, as the table's columns are.
    for (const auto& member : members_) table_.columns.emplace_back(member.key);
    columns_set_ = true;
  }
  if (table_.columns.empty()) return {};
  bool same = have_layout_ && members_.size() == keys_.size();
  for (size_t i = 0; same && i < keys_.size(); ++i) same = members_[i].key == keys_[i];
  if (!same) {
    keys_.assign(members_.size(), std::string());
    for (size_t i = 0; i < members_.size(); ++i) keys_[i] = members_[i].key;
    sources_.assign(table_.columns.size(), SIZE_MAX);
    for (size_t c = 0; c < table_.columns.size(); ++c) {
      for (size_t i = 0; i < members_.size(); ++i) {
        if (members_[i].key == table_.columns[c]) sources_[c] = i;
      }
    }
    have_layout_ = true;
  }
  std::string& text = table_.text();
  for (const size_t source : sources_) {
    if (source == SIZE_MAX) {
      text += "NULL";
    } else {
      append_cell_text(text, members_[source].value);
    }
    table_.end_cell();
  }
  return {};
}

storage::DbResult<void> RecordCells::add_parsed(std::string_view record) {
  auto parsed = util::parse_json(record);
  if (!parsed) return std::unexpected(storage::DbError::json(parsed.error()));
  if (!columns_set_) {
    if (parsed->is_object()) {
      for (const auto& member : parsed->items()) table_.columns.push_back(member.key());
    }
    columns_set_ = true;
  }
  if (table_.columns.empty() || !parsed->is_object()) return {};
  for (const auto& column : table_.columns) {
    const auto member = parsed->find(column);
    table_.add_cell(member == parsed->end() ? std::string("NULL") : cell_text(*member));
  }
  return {};
}

}  // namespace norvane::cli
