#include "cli/joined_cells.h"

#include <map>
#include <utility>

#include "query/join.h"
#include "util/json_reader.h"

namespace norvane::cli {
namespace {

using nlohmann::json;

storage::DbResult<json> parsed(std::string_view text) {
  auto value = util::parse_json(text);
  if (!value) return std::unexpected(storage::DbError::json(value.error()));
  return std::move(*value);
}

}  // namespace

bool JoinedCells::layout_matches() const {
  return have_layout_ && util::same_keys(left_, left_keys_) && util::same_keys(right_, right_keys_);
}

// The merged row's members by name, as merge_rows places them: the left record's, then
// each right member under its own name, or under "_" + its name (replacing any member of
// that name) when the name is taken. Only the names decide it, so it holds for every pair
// with these key lists.
void JoinedCells::build_layout() {
  std::map<std::string, Source, std::less<>> merged;
  for (size_t i = 0; i < left_.size(); ++i) merged[std::string(left_[i].key)] = {Source::Left, static_cast<uint32_t>(i)};
  for (size_t i = 0; i < right_.size(); ++i) {
    std::string name(right_[i].key);
    if (merged.contains(name)) name.insert(0, 1, '_');
    merged[std::move(name)] = {Source::Right, static_cast<uint32_t>(i)};
  }
  if (!columns_set_) {
    for (const auto& member : merged) table_.columns.push_back(member.first);
    columns_set_ = true;
  }
  sources_.clear();
  for (const auto& column : table_.columns) {
    const auto found = merged.find(column);
    sources_.push_back(found == merged.end() ? Source{} : found->second);
  }
  util::copy_keys(left_, left_keys_);
  util::copy_keys(right_, right_keys_);
  have_layout_ = true;
}

storage::DbResult<void> JoinedCells::add(std::string_view left, std::string_view right) {
  if (!util::object_members(left, left_) || !util::object_members(right, right_)) return add_parsed(left, right);
  if (!layout_matches()) build_layout();
  std::string& text = table_.text();
  for (const Source& source : sources_) {
    if (source.side == Source::None) {
      text += "NULL";
    } else {
      append_cell_text(text, (source.side == Source::Left ? left_ : right_)[source.index].value);
    }
    table_.end_cell();
  }
  return {};
}

storage::DbResult<void> JoinedCells::add_parsed(std::string_view left, std::string_view right) {
  auto from = parsed(left);
  if (!from) return std::unexpected(from.error());
  auto other = parsed(right);
  if (!other) return std::unexpected(other.error());
  table_.add_record(query::merge_rows(std::move(*from), std::move(*other)), columns_set_);
  return {};
}

}  // namespace norvane::cli
