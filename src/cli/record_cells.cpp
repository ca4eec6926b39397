/*
 * Turns each returned record's stored text into cells of the answer table: compact texts are split
 * into members and mapped to columns, with the first record's keys setting the columns and the
 * column-to-member map rebuilt only when a record's keys differ from the last one's; any other
 * text is parsed whole and handed to the table.
 */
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
  // A first record with no members leaves no columns, so every later record adds no cells.
  if (table_.columns.empty()) return {};
  if (!have_layout_ || !util::same_keys(members_, keys_)) {
    util::copy_keys(members_, keys_);
    sources_.assign(table_.columns.size(), SIZE_MAX);
    for (size_t c = 0; c < table_.columns.size(); ++c) {
      for (size_t i = 0; i < members_.size(); ++i) {
        // On a repeated key the last member is shown.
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
  table_.add_record(*parsed, columns_set_);
  return {};
}

}  // namespace norvane::cli
